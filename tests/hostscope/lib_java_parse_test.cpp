// The parsers of the Java launcher, fed captured jps and ps output.
#include <gtest/gtest.h>

#include "kavel_hostscope/lib_java.h"

namespace {

// Each line that is not blank gives exactly one entry, so the lists for index 0 and index 1 of the
// same output have equal length and pair up by position. That is why a missing field becomes an
// empty string: 5150 has no name, and without the placeholder shop.jar would move to its place.
TEST(JpsFields, FieldOfEveryLineThatNamesAJvm) {
  struct Case {
    const char* name;
    std::string output;
    size_t index;
    std::vector<std::string> fields;
  } cases[] = {
      {"ids", "4242 shop.jar\n77 Jps\n", 0, {"4242", "77"}},
      {"names", "4242 shop.jar\n77 Jps\n", 1, {"shop.jar", "Jps"}},
      {"line without a name gives an empty name", "5150\n4242 shop.jar\n", 1, {"", "shop.jar"}},
      {"runs of blanks and tabs", "  4242 \t  shop.jar\tx\n", 1, {"shop.jar"}},
      {"empty and blank lines name nothing", "\n4242 a.jar\n \t\n\n", 0, {"4242"}},
      {"last line without line end", "1 A\n2 B", 0, {"1", "2"}},
      {"no output", "", 0, {}},
      {"field past the end", "1 A\n", 2, {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(lib_java::jps_fields(c.output, c.index), c.fields) << c.name;
}

// Lines are judged one by one, and a single line that passes is enough. The number 4000 plays our
// own process ID and excludes a line only in the PID column; in the TIME column it changes
// nothing.
TEST(JavaProcessListed, JavaAnywhereInALineExceptSearchesAndOurselves) {
  // The header goes before every case, so "nothing" also checks that the header alone lists no
  // process.
  const std::string header = "USER PID %CPU %MEM VSZ RSS TTY STAT START TIME COMMAND\n";
  struct Case {
    const char* name;
    std::string lines;
    bool listed;
  } cases[] = {
      {"a java command", "app 10 0 0 1 1 ? S 10:00 0:01 /usr/bin/java -jar a.jar\n", true},
      {"java only in the user name", "javauser 10 0 0 1 1 ? S 10:00 0:01 /opt/srv\n", true},
      {"java only in a path", "root 10 0 0 1 1 ? S 10:00 0:01 /opt/javatools/run\n", true},
      {"case matters", "root 10 0 0 1 1 ? S 10:00 0:01 /opt/Java/run JAVA\n", false},
      {"a grep for java", "root 11 0 0 1 1 pts/0 S+ 10:00 0:00 grep java\n", false},
      {"this program", "root 12 0 0 1 1 pts/0 S+ 10:00 0:00 /opt/kavel_hostscope java -p 1\n", false},
      {"this process under another name", "root 4000 0 0 1 1 pts/0 S+ 10:00 0:00 /usr/local/bin/hs java\n", false},
      {"another process holding our id elsewhere", "root 10 0 0 1 1 ? S 10:00 4000 java\n", true},
      {"nothing", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(lib_java::java_process_listed(header + c.lines, 4000), c.listed) << c.name;
}

}  // namespace
