#include "kavel_hostscope/lib_output.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/orderly_exit.h"
#include "harness/test_files.h"

namespace {

using harness::slurp;

TEST(OutputSyscallProcess, SkipsLeadingTracerLinesOnTheTerminal) {
  struct Case {
    const char* name;
    std::optional<std::string> text;
    std::string printed;
  } cases[] = {
      {"no text", std::nullopt, ""},
      {"leading strace line dropped", "strace: Process 12 attached\n% time  calls\n0.00  3\n",
       "Syscall Log=>\n\n% time  calls\n0.00  3\n"},
      {"every line mentions strace", "strace: a\nstrace: b\n", ""},
      {"later strace line kept", "header\nstrace summary\n", "Syscall Log=>\n\nheader\nstrace summary\n"},
      {"empty text gives header and empty log", "", "Syscall Log=>\n\n\n"},
      {"blanks trimmed at both ends", "\n\n  total 1  \n\n", "Syscall Log=>\n\ntotal 1\n"},
  };
  lib_output out;
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    out.output_syscall_process(c.text, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << c.name;
  }
}

TEST(OutputSyscallProcess, WritesToTheRunsOutputWithoutFinalLineEnd) {
  auto path = std::filesystem::temp_directory_path() / "syscall_block_append.txt";
  auto file = outside::output_file::open(path.string(), outside::output_file::shape::stream);
  file.write("tables so far\n");
  lib_output out;
  testing::internal::CaptureStdout();
  out.output_syscall_process(std::string("strace: attached\ncalls 3\nerrors 0\n"), &file);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(slurp(path), "tables so far\nSyscall Log=>\ncalls 3\nerrors 0");

  out.output_syscall_process(std::string("strace only\n"), &file);
  EXPECT_EQ(slurp(path), "tables so far\nSyscall Log=>\ncalls 3\nerrors 0") << "all-strace text writes nothing";
  std::filesystem::remove(path);
}

TEST(OutputSyscallProcess, FailedWriteThrowsNamingTheOutput) {
  lib_output out;
  auto full = outside::output_file::open("/dev/full", outside::output_file::shape::stream);
  try {
    out.output_syscall_process(std::string("calls\n"), &full);
    FAIL() << "expected a failure";
  } catch (const outside::output_error& e) {
    EXPECT_EQ(e.error_line(), "ERROR: cannot write '/dev/full': No space left on device");
  }
}

TEST(LibOutput, ErrorPrintsOneLineAndExitsOrderly) {
  lib_output out;
  testing::internal::CaptureStdout();
  try {
    out.Error("-count must be used with -I.");
    FAIL() << "Error returned";
  } catch (const support::orderly_exit& e) {
    EXPECT_EQ(e.status, 0);
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: -count must be used with -I.\n");
}

TEST(LibOutput, TargetBlockHasHeaderAndEmptyLine) {
  lib_output out;
  testing::internal::CaptureStdout();
  out.output_target_process("hello\nworld");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Command Output =>\n\nhello\nworld\n");
}

}  // namespace
