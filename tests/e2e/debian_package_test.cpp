// The Debian package made from this build, packed once by cpack: checked by lintian, compared
// with the packages it depends on, unpacked into a scratch root whose programs run on a fake
// host, and installed and purged with dpkg in a root of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "harness/fake_host.h"
#include "harness/test_files.h"
#include "outside_tools/child_process.h"
#include "support/version.h"

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

const std::string kToolDir = "usr/lib/kavel_toolkit";

outside::captured run(const std::vector<std::string>& argv) {
  outside::spawn_options o;
  o.search_path = true;
  o.in = outside::stream_mode::null;
  return outside::run_capture(argv, o);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Paths below `root`, each with its kind and mode, so that a run that adds, removes or
// changes anything there shows.
std::set<std::string> tree_of(const std::string& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    auto st = fs::symlink_status(e.path());
    out.insert(fs::relative(e.path(), root).string() + " " + std::to_string(static_cast<int>(st.type())) + " " +
               std::to_string(static_cast<int>(st.permissions())));
  }
  return out;
}

class DebianPackage : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new harness::temp_dir("kavel_package");
    auto packed = run({"cpack", "-G", "DEB", "--config", BUILD_DIR "/CPackConfig.cmake", "-B", scratch_->path()});
    pack_output_ = packed.output;
    if (packed.status != 0) return;
    for (const auto& e : fs::directory_iterator(scratch_->path()))
      if (e.path().extension() == ".deb") deb_ = e.path();
  }
  static void TearDownTestSuite() {
    delete scratch_;
    scratch_ = nullptr;
    deb_.clear();
  }
  void SetUp() override { ASSERT_FALSE(deb_.empty()) << "cpack made no package:\n" << pack_output_; }

  static std::string field(const std::string& name) {
    auto f = run({"dpkg-deb", "-f", deb_, name});
    return f.status == 0 ? f.output : "";
  }

  // Package names of a relation field, alternatives included, versions left out.
  static std::set<std::string> relation_names(const std::string& name) {
    std::set<std::string> out;
    std::string text = field(name);
    for (char& c : text)
      if (c == ',' || c == '|' || c == '\n') c = ' ';
    std::istringstream in(text);
    for (std::string w; in >> w;)
      if (w.front() != '(' && w.back() != ')') out.insert(w);
    return out;
  }

  static harness::temp_dir* scratch_;
  static std::string deb_;
  static std::string pack_output_;
};

harness::temp_dir* DebianPackage::scratch_ = nullptr;
std::string DebianPackage::deb_;
std::string DebianPackage::pack_output_;

// Each tool a distribution package provides, linked into the tool directory where the
// archives of build/dist/ unpack it, and the package that owns the file the link names.
struct system_tool {
  std::string link;  // below the tool directory
  std::string package;
};
const system_tool kSystemTools[] = {
    {"bin/third_party/perf", "linux-perf"},           {"bin/third_party/msr-tools/rdmsr", "msr-tools"},
    {"bin/third_party/msr-tools/wrmsr", "msr-tools"}, {"bin/third_party/sys_tools/pidstat", "sysstat"},
    {"bin/third_party/sys_tools/sar", "sysstat"},     {"bin/third_party/sys_tools/strace", "strace"},
};

// Where a link in an unpacked root points, as a path on the installed system.
std::string link_destination(const std::string& root, const std::string& path_in_root) {
  fs::path link = fs::path(root) / path_in_root;
  fs::path target = fs::read_symlink(link);
  if (target.is_absolute()) return target.string();
  fs::path resolved = (link.parent_path() / target).lexically_normal();
  return "/" + resolved.lexically_relative(root).string();
}

}  // namespace

TEST_F(DebianPackage, lintian_reports_no_error_and_no_warning) {
#ifndef PACKAGE_AS_SHIPPED
  GTEST_SKIP() << "this build (a debug or sanitizer build, or one without hardening) is not what ships";
#endif
  auto checked = run({"lintian", "--fail-on", "none", deb_});
  ASSERT_EQ(checked.status, 0) << checked.output;
  std::vector<std::string> faults;
  for (const auto& line : lines_of(checked.output))
    if (line.starts_with("E: ") || line.starts_with("W: ")) faults.push_back(line);
  EXPECT_THAT(faults, testing::IsEmpty()) << checked.output;
}

TEST_F(DebianPackage, relations_name_what_the_outside_tools_need) {
  struct {
    std::string field;
    std::vector<std::string> packages;
  } cases[] = {
      {"Depends", {"linux-perf", "msr-tools", "sysstat", "strace", "ethtool", "perl", "kmod", "procps"}},
      // jps, which `java` runs, comes with a JDK and not with a runtime.
      {"Recommends", {"default-jdk-headless", "java-sdk-headless", "jattach", "bash-completion", "dmidecode"}},
  };
  for (const auto& c : cases) {
    auto names = relation_names(c.field);
    for (const auto& p : c.packages) EXPECT_TRUE(names.count(p)) << c.field << " lacks " << p << ": " << field(c.field);
  }
  EXPECT_FALSE(relation_names("Depends").count("java-runtime-headless")) << "a runtime has no jps";
  // The copies the package once carried pulled the libraries of perf into its relations.
  for (const char* library : {"libpython", "libperl", "libslang"})
    EXPECT_THAT(field("Depends"), testing::Not(HasSubstr(library)));
}

TEST_F(DebianPackage, carries_no_file_of_a_package_it_depends_on_and_no_archive) {
  harness::temp_dir control("kavel_package_control");
  auto extracted = run({"dpkg-deb", "-e", deb_, control.path() + "/DEBIAN"});
  ASSERT_EQ(extracted.status, 0) << extracted.output;
  // An empty file has the same sum wherever it is; it copies nothing.
  const std::string empty_sum = "d41d8cd98f00b204e9800998ecf8427e";
  std::map<std::string, std::string> ours;  // sum -> path
  for (const auto& line : lines_of(harness::slurp(control.path() + "/DEBIAN/md5sums"))) {
    std::string sum = line.substr(0, line.find(' '));
    if (sum != empty_sum) ours[sum] = line.substr(line.find_first_not_of(' ', sum.size()));
  }
  ASSERT_FALSE(ours.empty());

  for (const auto& package : relation_names("Depends")) {
    auto sums = run({"dpkg-query", "--control-show", package, "md5sums"});
    if (sums.status != 0) continue;  // not installed here, or without sums: nothing to compare
    for (const auto& line : lines_of(sums.output)) {
      std::string sum = line.substr(0, line.find(' '));
      if (auto hit = ours.find(sum); hit != ours.end())
        ADD_FAILURE() << hit->second << " is a copy of " << line << " of " << package;
    }
  }
  for (const auto& [sum, path] : ours)
    EXPECT_FALSE(path.ends_with(".zip") || path.ends_with(".tar.gz")) << path << ": unpacked at run time below /usr";
}

TEST_F(DebianPackage, tool_directory_links_the_depended_on_tools_in_their_unpacked_places) {
  harness::temp_dir root("kavel_package_root");
  auto unpacked = run({"dpkg", "-x", deb_, root.path()});
  ASSERT_EQ(unpacked.status, 0) << unpacked.output;
  auto depends = relation_names("Depends");
  for (const auto& tool : kSystemTools) {
    const std::string path = kToolDir + "/" + tool.link;
    ASSERT_TRUE(fs::is_symlink(root.path() + "/" + path)) << path << " is not a link";
    std::string destination = link_destination(root.path(), path);
    auto owner = run({"dpkg", "-S", destination});
    EXPECT_THAT(owner.output, HasSubstr(tool.package + ": " + destination))
        << tool.link << " -> " << destination << " is not a file of " << tool.package;
    EXPECT_TRUE(depends.count(tool.package)) << tool.package << " is not depended on, yet " << tool.link << " needs it";
  }
  // The attach console, our own, lies unpacked as well: as.sh runnable, nothing writable but
  // by its owner, since root runs it.
  const fs::path console = root.path() + "/" + kToolDir + "/bin/third_party/arthas/as.sh";
  ASSERT_TRUE(fs::is_regular_file(console));
  EXPECT_EQ(fs::status(console).permissions(), fs::perms(0755));
}

TEST_F(DebianPackage, installed_programs_answer_and_use_their_tool_directory_as_it_is) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h;
  const std::string root = h.root() + "/installed";
  auto unpacked = run({"dpkg", "-x", deb_, root});
  ASSERT_EQ(unpacked.status, 0) << unpacked.output;

  for (const char* path :
       {"usr/share/man/man8/kavel_pmustat.8.gz", "usr/share/man/man8/kavel_hostscope.8.gz",
        "usr/share/bash-completion/completions/kavel_pmustat", "usr/share/bash-completion/completions/kavel_hostscope",
        "usr/share/doc/kavel-toolkit/copyright", "usr/share/doc/kavel-toolkit/changelog.gz",
        "usr/lib/kavel_toolkit/bin/dependency/kavel_sysreport.sh"})
    EXPECT_TRUE(fs::exists(root + "/" + path)) << path;
  for (const char* program : {"kavel_pmustat", "kavel_hostscope", "bin/dependency/fabric_bandwidth"}) {
    auto described = run({"file", "-L", root + "/" + kToolDir + "/" + program});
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

  // The links of the tool directory resolve inside this root, where logging stand-ins take the
  // place of the system's tools.
  const std::string log = h.root() + "/system_tools.log";
  for (const char* tool : {"usr/bin/pidstat", "usr/bin/strace", "usr/sbin/rdmsr", "usr/sbin/wrmsr", "usr/bin/perf"})
    harness::write_file(root + "/" + tool, "#!/bin/sh\necho \"" + std::string(tool) + " $*\" >> '" + log + "'\n", 0755);
  for (const char* unpacker : {"unzip", "tar"}) h.tool(unpacker);

  struct {
    const char* name;
    std::vector<std::string> argv;
    const char* tool_used;  // a stand-in the run reaches through a link; empty: none
  } runs[] = {
      {"process",
       {root + "/usr/bin/kavel_hostscope", "process", "-cpu", "-p", "1", "-I", "1", "-count", "1"},
       "usr/bin/pidstat"},
      {"java", {root + "/usr/bin/kavel_hostscope", "java", "-p", "999999999"}, ""},
      {"collect",
       {root + "/usr/bin/kavel_pmustat", "collect", "-m", "ipc", "-I", "100", "-count", "1"},
       "usr/bin/perf"},
  };
  const auto before = tree_of(root + "/" + kToolDir);
  for (const auto& r : runs) {
    harness::write_file(log, "");
    auto ran = h.run(r.argv, {.timeout_seconds = 60});
    EXPECT_FALSE(ran.timed_out) << r.name;
    EXPECT_THAT(ran.calls("unzip"), testing::IsEmpty()) << r.name << ": unpacked below /usr\n" << ran.output;
    EXPECT_THAT(ran.calls("tar"), testing::IsEmpty()) << r.name << ": unpacked below /usr\n" << ran.output;
    if (*r.tool_used) {
      EXPECT_THAT(harness::slurp(log), HasSubstr(r.tool_used)) << r.name << "\n" << ran.output;
    }
    EXPECT_EQ(tree_of(root + "/" + kToolDir), before) << r.name << " changed the installed tool directory";
  }
}

TEST_F(DebianPackage, purge_removes_what_runs_left_and_nothing_else) {
  REQUIRE_FAKE_HOST();
  // dpkg works on a root of its own and runs the maintainer scripts outside a chroot with
  // DPKG_ROOT set. It runs on a fake host whose /run and tool directory are fixtures, so even
  // a script that ignored DPKG_ROOT would reach nothing of the real host.
  harness::fake_host h;
  h.directory("/run");
  h.directory("/usr/lib/kavel_toolkit");
  const std::string root = h.root() + "/instroot";
  for (const char* dir : {"var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers", "run"})
    fs::create_directories(root + "/" + dir);
  harness::write_file(root + "/var/lib/dpkg/status", "");
  auto dpkg = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{"dpkg", "--root=" + root, "--log=" + h.root() + "/dpkg.log",
                                  "--force-script-chrootless", "--force-depends"};
    argv.insert(argv.end(), args.begin(), args.end());
    return h.run(argv, {.argv0_as_given = true});
  };
  auto installed = dpkg({"--install", deb_});
  ASSERT_EQ(installed.status, 0) << installed.output;
  ASSERT_TRUE(fs::is_symlink(root + "/usr/bin/kavel_hostscope"));

  // What runs leave: lock files and a state file under /run, unpacked tools (of an older tool
  // directory) and an install record of the attach console. Someone else's file stays.
  const std::string third_party = root + "/" + kToolDir + "/bin/third_party";
  const std::vector<std::string> left_by_runs{
      root + "/run/kavel_pmustat.lock",      root + "/run/kavel_hostscope-sched.lock",
      root + "/run/kavel_pmustat.watchdog",  third_party + "/sys_tools/pidstat.real",
      third_party + "/arthas/install.state", third_party + "/msr-tools/leftover/rdmsr"};
  for (const auto& f : left_by_runs) harness::write_file(f, "x\n");
  harness::write_file(root + "/run/other_program.lock", "x\n");

  auto removed = dpkg({"--remove", "kavel-toolkit"});
  ASSERT_EQ(removed.status, 0) << removed.output;
  EXPECT_FALSE(fs::exists(third_party)) << "remove leaves the unpacked tools";
  EXPECT_TRUE(fs::exists(root + "/run/kavel_pmustat.lock")) << "a removed package keeps the run state until purged";

  auto purged = dpkg({"--purge", "kavel-toolkit"});
  ASSERT_EQ(purged.status, 0) << purged.output;
  for (const auto& f : left_by_runs) EXPECT_FALSE(fs::exists(f)) << f;
  for (const char* gone : {"usr/lib/kavel_toolkit", "usr/bin/kavel_pmustat", "usr/share/doc/kavel-toolkit"})
    EXPECT_FALSE(fs::exists(root + "/" + gone)) << gone;
  EXPECT_TRUE(fs::exists(root + "/run/other_program.lock")) << "purge removed a file of another program";
  EXPECT_TRUE(run({"dpkg", "--root=" + root, "-s", "kavel-toolkit"}).status != 0) << "still known to dpkg";
}
