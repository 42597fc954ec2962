// Command lines as the help shows them, cut into the words a shell would pass on. One home, so
// the test that parses the help's examples and the test that runs them read them alike.
#pragma once

#include <string>
#include <vector>

namespace harness {

// Splits a line at blanks, double-quoted parts staying one word (the quotes removed, "" an
// empty word). A "|" standing alone is a word like any other.
std::vector<std::string> shell_words(const std::string& line);

}  // namespace harness
