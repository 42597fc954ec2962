/*
 * Checks the summary table of system calls, compared as whole text so that column widths and
 * blanks count too. Rows given by number are expected sorted by time and framed by a header, a
 * rule and a total line, and the name lookup is also tested on its own.
 */
#include "support/syscall_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string kHead =
    "% time     seconds  usecs/call     calls    errors syscall\n"
    "------ ----------- ----------- --------- --------- ----------------\n";
const std::string kRule = "------ ----------- ----------- --------- --------- ----------------\n";

// Times come in nanoseconds and are cut, not rounded: 22999 prints as 0.000022, and 6116
// microseconds over 2064 calls as 2. A zero error count leaves its column blank. Equal times fall
// back to the call number, so 13 precedes 110.
TEST(syscall_table, lays_rows_out_as_the_tracer_does_from_the_most_time_to_the_least) {
  struct Case {
    const char* name;
    std::vector<support::syscall_row> rows;
    std::string body;  // between the header and the last rule
    // With no time the share is 0.00 instead of 100.00, and with no calls the average is 0, so
    // neither division by zero shows up in the line.
    std::string total;
  };
  const Case cases[] = {
      {"part of a summary of dd, given in the order of the numbers",
       {{0, 1003, 0, 3056400}, {1, 1003, 0, 3021900}, {3, 22, 0, 15000}, {8, 1, 0, 0}, {257, 35, 16, 22999}},
       " 49.97    0.003056           3      1003           read\n"
       " 49.41    0.003021           3      1003           write\n"
       "  0.38    0.000022           0        35        16 openat\n"
       "  0.25    0.000015           0        22           close\n"
       "  0.00    0.000000           0         1           lseek\n",
       "100.00    0.006116           2      2064        16 total\n"},
      {"equal times in the order of the numbers, calls never made left out",
       {{110, 5, 0, 0}, {2, 0, 0, 0}, {13, 2, 2, 0}, {999, 1, 0, 2500000000}},
       "100.00    2.500000     2500000         1           syscall_0x3e7\n"
       "  0.00    0.000000           0         2         2 rt_sigaction\n"
       "  0.00    0.000000           0         5           getppid\n",
       "100.00    2.500000      312500         8         2 total\n"},
      {"no time at all",
       {{110, 1, 0, 0}},
       "  0.00    0.000000           0         1           getppid\n",
       "  0.00    0.000000           0         1           total\n"},
      {"no calls at all", {}, "", "  0.00    0.000000           0         0           total\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(support::syscall_table::text(c.rows), kHead + c.body + kRule + c.total) << c.name;
}

// The numbers are those of x86-64 and mean other calls on some architectures. A number without a
// name is written in hexadecimal, 1000 as 0x3e8.
TEST(syscall_table, names_come_from_the_kernel_table_of_the_build) {
  EXPECT_EQ(support::syscall_table::name(0), "read");
  EXPECT_EQ(support::syscall_table::name(110), "getppid");
  EXPECT_EQ(support::syscall_table::name(230), "clock_nanosleep");
  EXPECT_EQ(support::syscall_table::name(262), "newfstatat") << "the tracer's name, not fstatat";
  EXPECT_EQ(support::syscall_table::name(435), "clone3");
  EXPECT_EQ(support::syscall_table::name(1000), "syscall_0x3e8");
}

}  // namespace
