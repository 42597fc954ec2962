// The Debian package made from this build: packed by cpack, unpacked into a scratch root with
// dpkg -x, and both programs run from that root on a fake host, as an installed system would
// run them through their links in /usr/bin.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "harness/fake_host.h"
#include "outside_tools/child_process.h"
#include "support/version.h"

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

outside::captured run(const std::vector<std::string>& argv) {
  outside::spawn_options o;
  o.search_path = true;
  o.in = outside::stream_mode::null;
  return outside::run_capture(argv, o);
}

}  // namespace

TEST(debian_package, installs_into_a_scratch_root_whose_programs_answer) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h;
  const std::string out_dir = h.root() + "/cpack";
  auto packed = run({"cpack", "-G", "DEB", "--config", BUILD_DIR "/CPackConfig.cmake", "-B", out_dir});
  ASSERT_EQ(packed.status, 0) << packed.output;
  std::string deb;
  for (const auto& e : fs::directory_iterator(out_dir))
    if (e.path().extension() == ".deb") deb = e.path();
  ASSERT_FALSE(deb.empty()) << packed.output;

  auto fields = run({"dpkg-deb", "-f", deb, "Package", "Version", "Depends"});
  ASSERT_EQ(fields.status, 0) << fields.output;
  EXPECT_THAT(fields.output, HasSubstr("Package: kavel-toolkit\n"));
  EXPECT_THAT(fields.output, HasSubstr("Version: " KAVEL_VERSION "\n"));
  for (const char* tool : {"linux-perf", "sysstat", "strace", "ethtool", "msr-tools", "java-runtime-headless",
                           "jattach", "perl"})
    EXPECT_THAT(fields.output, HasSubstr(tool)) << "the package depends on the outside tool";

  const std::string root = h.root() + "/installed";
  auto unpacked = run({"dpkg", "-x", deb, root});
  ASSERT_EQ(unpacked.status, 0) << unpacked.output;
  for (const char* path : {"usr/share/man/man8/kavel_pmustat.8.gz", "usr/share/man/man8/kavel_hostscope.8.gz",
                           "usr/share/bash-completion/completions/kavel_pmustat",
                           "usr/share/bash-completion/completions/kavel_hostscope",
                           "usr/lib/kavel_toolkit/bin/third_party/perf", "usr/lib/kavel_toolkit/bin/third_party/msr-tools.zip",
                           "usr/lib/kavel_toolkit/bin/third_party/sys_tools.zip",
                           "usr/lib/kavel_toolkit/bin/dependency/kavel_sysreport.sh"})
    EXPECT_TRUE(fs::exists(root + "/" + path)) << path;
  for (const char* program : {"kavel_pmustat", "kavel_hostscope", "bin/dependency/fabric_bandwidth"}) {
    auto described = run({"file", "-L", root + "/usr/lib/kavel_toolkit/" + program});
    EXPECT_THAT(described.output, HasSubstr(", stripped")) << described.output;
  }

  struct {
    std::string program, version;
  } programs[] = {
      {"kavel_pmustat", "kavel_pmustat version \"v" KAVEL_VERSION_MAJOR_MINOR "\" \n\n"},
      {"kavel_hostscope", "kavel_hostscope version \"" KAVEL_VERSION_MAJOR_MINOR "\"\n\n"},
  };
  for (const auto& p : programs) {
    const std::string link = root + "/usr/bin/" + p.program;
    ASSERT_TRUE(fs::is_symlink(link)) << link;
    auto version = h.run({link, "-v"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.output, p.version);
    auto help = h.run({link, "-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.output, StartsWith("usage: " + p.program + " [-h] [-v]")) << help.output;
  }
}
