/*
 * Checks how kernel paths such as /proc/cpuinfo are turned into file names below a root that can
 * be changed, and how reading, writing and testing for existence follow that root. The root is
 * state shared by the whole process, so a test that changes it has to put it back. The first test
 * does so with a guard for each case; the second works in a scratch directory filled with a few
 * files.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "harness/host_root_dir.h"
#include "outside_tools/host_root.h"
#include "outside_tools/proc_files.h"
#include "outside_tools/sys_error.h"

namespace {

// Restores the host root a case set.
struct root_guard {
  // Filled with what set_host_root() returns, the root in force until then, so guards can be
  // nested if they end in reverse order.
  std::string before;
  explicit root_guard(std::string root) : before(outside::set_host_root(std::move(root))) {}
  ~root_guard() { outside::set_host_root(before); }
};

TEST(HostRoot, KernelPathsBecomeFileNamesBelowTheRoot) {
  // Final slashes of the root are dropped before the path is added: "/tmp/h//" and
  // "/proc/softirqs" give "/tmp/h/proc/softirqs". If nothing remains of the root, the path is left
  // exactly as written, doubled slashes included.
  struct Case {
    const char* name;
    std::string root;
    std::string kernel_path;
    std::string file;
  } cases[] = {
      {"the real root leaves the path as written", "/", "/proc/sys/kernel/nmi_watchdog",
       "/proc/sys/kernel/nmi_watchdog"},
      {"the real root keeps a doubled slash", "/", "/sys//devices", "/sys//devices"},
      {"an empty root is the real root", "", "/proc/interrupts", "/proc/interrupts"},
      {"a root of slashes only is the real root", "//", "/proc/cpuinfo", "/proc/cpuinfo"},
      {"scratch root", "/tmp/h", "/proc/cpuinfo", "/tmp/h/proc/cpuinfo"},
      {"scratch root with a final slash", "/tmp/h/", "/sys/devices/system/cpu/online",
       "/tmp/h/sys/devices/system/cpu/online"},
      {"scratch root with final slashes", "/tmp/h//", "/proc/softirqs", "/tmp/h/proc/softirqs"},
      {"relative root", "fake", "/dev/cpu/0/msr", "fake/dev/cpu/0/msr"},
      {"a path without its leading slash is still below the root", "/tmp/h", "proc/interrupts",
       "/tmp/h/proc/interrupts"},
  };
  for (const auto& c : cases) {
    root_guard guard(c.root);
    EXPECT_EQ(outside::host_path(c.kernel_path), c.file) << c.name;
  }
  EXPECT_EQ(outside::host_root(), "/") << "every case put the previous root back";
}

TEST(HostRoot, KernelFilesAreFoundBelowTheRootAndFailuresNameTheKernelPath) {
  // Serves as the host root while it lives; the kernel paths below are looked up in its directory.
  harness::host_root_dir root;
  root.file("/proc/sys/kernel/sched_schedstats", "0\n");
  root.file("/proc/softirqs", "     CPU0\n  NET_RX:   5\n");

  EXPECT_EQ(outside::read_kernel_file("/proc/softirqs"), "     CPU0\n  NET_RX:   5\n");
  EXPECT_EQ(outside::read_kernel_file_or_throw("/proc/softirqs"), "     CPU0\n  NET_RX:   5\n");
  EXPECT_TRUE(outside::kernel_path_exists("/proc/sys/kernel"));
  EXPECT_FALSE(outside::kernel_path_exists("/dev/cpu/0/msr"));
  // A missing file is an empty result here, while read_kernel_file_or_throw() reports ENOENT for
  // the same path further down.
  EXPECT_EQ(outside::read_kernel_file("/proc/interrupts"), std::nullopt);

  outside::write_kernel_setting("/proc/sys/kernel/sched_schedstats", "1");
  // Reads the scratch file by its full name, around the host root. The file held "0\n", so without
  // the cut it would now hold "1\n".
  EXPECT_EQ(outside::read_file(root.path() + "/proc/sys/kernel/sched_schedstats"), "1")
      << "written from its start, the rest cut";

  struct Case {
    const char* name;
    std::function<void()> call;
    int err;
    std::string subject;
  } cases[] = {
      {"read of a missing file", [] { outside::read_kernel_file_or_throw("/proc/interrupts"); }, ENOENT,
       "/proc/interrupts"},
      {"read of a directory", [] { outside::read_kernel_file_or_throw("/proc/sys"); }, EISDIR, "/proc/sys"},
      {"a setting is never created", [] { outside::write_kernel_setting("/proc/sys/kernel/nmi_watchdog", "0"); },
       ENOENT, "/proc/sys/kernel/nmi_watchdog"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const outside::sys_error& e) {
      EXPECT_EQ(e.code(), c.err) << c.name;
      // The quote directly before the subject matters: a message with the scratch file's full name
      // would end in the same path but fail this match.
      EXPECT_THAT(e.what(), testing::EndsWith(": '" + c.subject + "'")) << c.name;
    }
  }
  // The refused write must not have left an empty file behind.
  EXPECT_FALSE(outside::path_exists(root.path() + "/proc/sys/kernel/nmi_watchdog"));
}

}  // namespace
