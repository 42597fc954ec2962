// End to end: a first run killed while it unpacks its outside tools never leaves a tools
// directory that later runs take for a finished unpack. Whether the kill reaches the program
// alone (its unpacking tool then runs on) or its whole process group (the tool dies with it),
// the next run works with the whole tree and nothing of the unpack is left beside the tools.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "harness/fake_host.h"
#include "harness/test_files.h"
#include "outside_tools/child_process.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

// Every file below `root` by its relative path, with its content.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> files;
  if (!fs::is_directory(root)) return files;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) files[fs::relative(e.path(), root).string()] = harness::slurp(e.path().string());
  return files;
}

// Working directories of an unpack beside the tools directory "sys_tools".
std::vector<std::string> unpack_work_left(const fs::path& third_party) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(third_party)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(".sys_tools.")) names.push_back(name);
  }
  return names;
}

TEST(first_unpack, process_run_killed_at_random_moments_is_repaired_by_the_next_run) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h;
  const fs::path third_party = h.dist() + "/bin/third_party";
  ASSERT_TRUE(fs::exists(third_party / "sys_tools.zip"));

  // What a whole unpack lays, made apart from the tool directory.
  harness::temp_dir reference{"first_unpack"};
  outside::spawn_options quiet;
  quiet.search_path = true;
  quiet.in = outside::stream_mode::null;
  auto unzip =
      outside::run_capture({"unzip", "-q", (third_party / "sys_tools.zip").string(), "-d", reference.path()}, quiet);
  ASSERT_EQ(unzip.status, 0) << unzip.output;
  const auto whole = tree(fs::path(reference.path()) / "sys_tools");
  ASSERT_EQ(whole.size(), 3u);

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // Here the unpack runs from about 5 to 20 ms after the start; later kills only show that a
  // run past it leaves the tools alone, earlier ones that one before it leaves nothing.
  std::uniform_int_distribution<int> delay_ms(0, 50);
  const std::vector<std::string> argv{"kavel_hostscope", "process", "-cpu", "-p", "1", "-I", "1", "-count", "1"};

  int caught_unpacking = 0;
  for (int round = 0; round < 20; ++round) {
    fs::remove_all(third_party / "sys_tools");
    const int delay = delay_ms(random);
    const bool group = round % 2 == 1;
    SCOPED_TRACE("round " + std::to_string(round) + ": SIGKILL to the " + (group ? "process group" : "program alone") +
                 " after " + std::to_string(delay) + " ms");
    auto killed = h.run(argv, {.signal = SIGKILL, .signal_group = group, .signal_after_ms = delay});
    EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.output;
    if (!unpack_work_left(third_party).empty()) ++caught_unpacking;

    auto next = h.run(argv);
    EXPECT_EQ(next.status, 0) << next.output;
    EXPECT_THAT(next.output, HasSubstr("%usr")) << "no table";
    EXPECT_TRUE(tree(third_party / "sys_tools") == whole) << "the tools are not whole";
    EXPECT_THAT(unpack_work_left(third_party), testing::IsEmpty());
  }
  EXPECT_GT(caught_unpacking, 0) << "no kill landed while the tools were being unpacked";
}

}  // namespace
