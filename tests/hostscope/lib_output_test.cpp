/*
 * Compares the exact bytes that lib_output puts on the terminal and into a run's output file.
 * Terminal text is taken with gtest's stdout capture; file text goes through an
 * outside::output_file opened as a stream and is read back from disk. The system-call block has
 * two layouts: on the terminal an empty line follows the header and a line end closes the block,
 * in a file both are left out. Failures arrive as exceptions, which the tests catch to check the
 * message or the exit status.
 */
#include "kavel_hostscope/lib_output.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "harness/test_files.h"
#include "support/orderly_exit.h"

namespace {

using harness::slurp;

TEST(OutputSyscallProcess, SkipsLeadingTracerLinesOnTheTerminal) {
  struct Case {
    const char* name;
    // nullopt and an empty string differ: the first prints nothing, the second still prints the
    // header and an empty log.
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
  // Earlier content shows that the block is added after what the same object has already written.
  file.write("tables so far\n");
  lib_output out;
  testing::internal::CaptureStdout();
  out.output_syscall_process(std::string("strace: attached\ncalls 3\nerrors 0\n"), &file);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // The file object is still open here, so the block must reach the disk without waiting for a
  // close.
  EXPECT_EQ(slurp(path), "tables so far\nSyscall Log=>\ncalls 3\nerrors 0");

  out.output_syscall_process(std::string("strace only\n"), &file);
  EXPECT_EQ(slurp(path), "tables so far\nSyscall Log=>\ncalls 3\nerrors 0") << "all-strace text writes nothing";
  std::filesystem::remove(path);
}

TEST(OutputSyscallProcess, FailedWriteThrowsNamingTheOutput) {
  lib_output out;
  // On Linux /dev/full opens normally and fails on write with ENOSPC, so the error comes from the
  // write path.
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
    EXPECT_EQ(e.status, 1);
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: -count must be used with -I.\n");
}

TEST(LibOutput, TargetBlockHasHeaderAndEmptyLine) {
  lib_output out;
  testing::internal::CaptureStdout();
  // One line end is added whatever the text ends with: "world" gets its only one, while the cases
  // of the next test end in two.
  out.output_target_process("hello\nworld");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Command Output =>\n\nhello\nworld\n");
}

TEST(LibOutput, OutsideTextInBothBlocksIsShownNeverObeyed) {
  // What a traced or started process writes reaches root's terminal: escape sequences, a lone
  // carriage return (which would hide the text before it) and broken UTF-8 are shown as
  // text, while tabs and line ends keep the block's layout.
  struct Case {
    const char* name;
    std::string text;
    // Each invalid byte becomes its own U+FFFD, whereas \xc2\x9b is valid UTF-8 for a control
    // character and is shown as \x9b.
    std::string shown;
  } cases[] = {
      {"escape sequence", "ok \x1b[31mred\x1b[0m\n", "ok \\x1b[31mred\\x1b[0m\n"},
      {"invalid bytes", "a\xff\xfe b\n", "a\xef\xbf\xbd\xef\xbf\xbd b\n"},
      {"lone carriage return", "secret\rshown\n", "secret\\rshown\n"},
      {"line ends written as CR LF stay", "one\r\ntwo\r\n", "one\r\ntwo\r\n"},
      {"tabs stay", "calls\t3\terrors\n", "calls\t3\terrors\n"},
      {"C1 control and DEL",
       "x\xc2\x9b"
       "2J\x7f\n",
       "x\\x9b2J\\x7f\n"},
  };
  lib_output out;
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    out.output_target_process(c.text);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Command Output =>\n\n" + c.shown + "\n") << c.name;

    // The system-call block trims the text's ends first.
    testing::internal::CaptureStdout();
    out.output_syscall_process("% time\n" + c.text, nullptr);
    // Only real line-end characters come off: "two\r\n" ends as "two", while an escaped \r is a
    // backslash and a letter and stays.
    std::string log = "% time\n" + c.shown;
    while (!log.empty() && (log.back() == '\n' || log.back() == '\r')) log.pop_back();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Syscall Log=>\n\n" + log + "\n") << c.name;
  }

  auto path = std::filesystem::temp_directory_path() / "syscall_block_escaped.txt";
  {
    auto file = outside::output_file::open(path.string(), outside::output_file::shape::stream);
    out.output_syscall_process(std::string("read\x1b[2J 3\n"), &file);
  }
  EXPECT_EQ(slurp(path), "Syscall Log=>\nread\\x1b[2J 3") << "the file gets the same text";
  std::filesystem::remove(path);
}

}  // namespace
