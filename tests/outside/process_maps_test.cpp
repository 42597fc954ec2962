// Lines of /proc/PID/maps read into mappings.
#include "outside_tools/process_maps.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

// Gives parse_maps_line one line of text at a time and checks both outcomes: a well-formed line
// yields a mapping whose fields are compared one by one, a malformed one yields an empty optional.
// Both tests walk a table of named cases, so a failure says which shape broke, and neither reads a
// live process.
TEST(ProcessMaps, EachLineShapeGivesItsMappingOrNone) {
  struct Case {
    const char* name;
    const char* line;
    std::uint64_t start, end, offset, inode;
    const char* device;
    const char* device_numbers;
    const char* path;
    bool executable;
  } cases[] = {
      {"a file's code", "7f1c2a000000-7f1c2a1b5000 r-xp 00028000 fd:01 1312345    /usr/lib/libc.so.6", 0x7f1c2a000000,
       0x7f1c2a1b5000, 0x28000, 1312345, "fd:01", "253:1", "/usr/lib/libc.so.6", true},
      {"a path with blanks kept whole", "00400000-00401000 r-xp 00000000 08:02 42 /opt/my app/bin (deleted)", 0x400000,
       0x401000, 0, 42, "08:02", "8:2", "/opt/my app/bin (deleted)", true},
      {"anonymous memory has no path", "7ffd1000-7ffd2000 rw-p 00000000 00:00 0 ", 0x7ffd1000, 0x7ffd2000, 0, 0,
       "00:00", "0:0", "", false},
      {"anonymous memory without the trailing blank", "7ffd1000-7ffd2000 rw-p 00000000 00:00 0", 0x7ffd1000, 0x7ffd2000,
       0, 0, "00:00", "0:0", "", false},
      {"memory the kernel names", "7ffe3000-7ffe5000 r-xp 00000000 00:00 0  [vdso]", 0x7ffe3000, 0x7ffe5000, 0, 0,
       "00:00", "0:0", "[vdso]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = outside::parse_maps_line(c.line);
    // Must hold before m is dereferenced below; a failure here ends the whole test, so later cases
    // do not run.
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->start, c.start);
    EXPECT_EQ(m->end, c.end);
    EXPECT_EQ(m->offset, c.offset);
    EXPECT_EQ(m->inode, c.inode);
    EXPECT_EQ(m->device, c.device);
    // The device is kept as text and also as numbers read in hexadecimal: "fd:01" gives 253 and 1,
    // "08:02" gives 8 and 2.
    EXPECT_EQ((std::to_string(m->device_major) + ":" + std::to_string(m->device_minor)), c.device_numbers);
    EXPECT_EQ(m->path, c.path);
    EXPECT_EQ(m->executable(), c.executable);
  }
}

// A field has to be a number to its last character: stopping at the first bad one would read inode
// "1f" as 1 and accept the line.
TEST(ProcessMaps, LinesOfAnotherShapeGiveNoMappingAtAll) {
  struct Case {
    const char* name;
    const char* line;
  } cases[] = {
      {"no dash in the range", "7ffe3000 r-xp 00000000 00:00 0 [vdso]"},
      {"an address that is no number", "7ffe300g-7ffe5000 r-xp 00000000 00:00 0 [vdso]"},
      {"an inode in hexadecimal", "1000-2000 r-xp 00000000 00:00 1f /x"},
      {"a field missing", "1000-2000 r-xp 00000000 00:00"},
      {"a device without its minor", "1000-2000 r-xp 00000000 fd 42 /x"},
      {"a device that is no number", "1000-2000 r-xp 00000000 fd:zz 42 /x"},
      {"an empty line", ""},
  };
  for (const auto& c : cases) EXPECT_FALSE(outside::parse_maps_line(c.line).has_value()) << c.name;
}
