// The kernel's function names by address from a /proc/kallsyms listing.
#include "outside_tools/kernel_symbols.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

// Listed out of order, as modules' symbols come after the kernel's whatever their addresses.
const char* const listing =
    "ffffffff81000000 T _stext\n"
    "ffffffff81000000 T startup_64\n"
    "ffffffff81001000 t do_one\n"
    "ffffffff81002000 D some_data\n"
    "ffffffff81003000 W weak_one\n"
    "ffffffffc0100000 t mod_func\t[some_module]\n"
    "ffffffff81000800 t second\n"
    "not a line\n"
    "zzzz T bad_address\n"
    "\n";

// Only text symbols enter the table. A lookup takes the one with the highest address not above the
// one asked for, so 0xffffffff81000900 falls to second at ...0800 although do_one at ...1000 is
// listed before it.
TEST(KernelSymbols, EachAddressIsNamedByTheNearestTextSymbolAtOrBelowIt) {
  auto table = outside::kernel_symbols::from_text(listing);
  struct Case {
    const char* name;
    std::uint64_t address;
    std::string symbol;
  } cases[] = {
      {"below the first symbol", 0xffffffff80ffffffULL, "[unknown]"},
      {"zero", 0, "[unknown]"},
      {"exactly at a symbol; of two at one address the first listed", 0xffffffff81000000ULL, "_stext"},
      {"inside a function", 0xffffffff81000123ULL, "_stext"},
      {"a symbol listed later but lower sorts into place", 0xffffffff81000900ULL, "second"},
      {"the last byte before the next symbol", 0xffffffff81000fffULL, "second"},
      {"a data symbol names nothing: the function below it does", 0xffffffff81002010ULL, "do_one"},
      {"a weak function names its own", 0xffffffff81003001ULL, "weak_one"},
      {"a module's function, without its module tag", 0xffffffffc0100042ULL, "mod_func"},
      {"above the last symbol", 0xffffffffffffff00ULL, "mod_func"},
  };
  for (const auto& c : cases) EXPECT_EQ(table.name(c.address), c.symbol) << c.name;
  // The six are _stext, startup_64, do_one, weak_one, mod_func and second; some_data and the three
  // malformed lines are dropped.
  EXPECT_EQ(table.size(), 6u) << "lines of another shape and data symbols are left out";
}

TEST(KernelSymbols, AListingWithoutAddressesNamesNothing) {
  // Without the permission to see addresses, every one reads as zero.
  for (const char* text : {"0000000000000000 T _stext\n0000000000000000 t do_one\n", "", "garbage\n"}) {
    // Symbols at address zero must not take part: kept, they would lie at or below both addresses
    // looked up here and give them a false name.
    auto table = outside::kernel_symbols::from_text(text);
    EXPECT_EQ(table.name(0), "[unknown]") << text;
    EXPECT_EQ(table.name(0xffffffff81000000ULL), "[unknown]") << text;
  }
}

TEST(KernelSymbols, TheRunningKernelsListingNamesItsOwnFunctions) {
  auto table = outside::kernel_symbols::of_running_kernel();
  // This needs a process that may see kernel addresses; where they read as zero, schedule stays 0
  // below and the test fails there.
  ASSERT_GT(table.size(), 1000u) << "this host's /proc/kallsyms";
  std::ifstream in("/proc/kallsyms");
  std::uint64_t schedule = 0;
  // Matching from the space before the type letter keeps out longer names such as
  // preempt_schedule.
  for (std::string line; std::getline(in, line);)
    if (line.ends_with(" T schedule")) schedule = std::stoull(line.substr(0, line.find(' ')), nullptr, 16);
  ASSERT_NE(schedule, 0u);
  // One byte past the start shows that the range is searched, not just the exact address.
  EXPECT_EQ(table.name(schedule + 1), "schedule");
}

}  // namespace
