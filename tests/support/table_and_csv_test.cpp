/*
 * Checks how cells of text, whole numbers and fractions are written as semicolon-separated fields
 * and as aligned text tables. The two outputs show a fraction differently: a field keeps the short
 * exact form, such as 0.25, while a table rounds to two decimals, so 1.0 appears as 1.00. Tables
 * can be given all rows at once or ask a callback for them, and the last test holds both ways to
 * the same text.
 */
#include <gtest/gtest.h>

#include "support/csv_writer.h"
#include "support/text_table.h"

namespace {

using support::cell;

// The separator, a quote or a line feed puts the field in quotes, and quotes inside are doubled.
TEST(CsvWriter, QuotesOnlyWhatNeedsIt) {
  struct Case {
    cell value;
    const char* field;
  } cases[] = {
      {support::whole{32}, "32"},
      {support::whole{0}, "0"},
      {0.0, "0.0"},
      {4e9, "4000000000.0"},
      {1e16, "1e+16"},
      {std::string("plain"), "plain"},
      {std::string("a;b"), "\"a;b\""},
      {std::string("say \"hi\""), "\"say \"\"hi\"\"\""},
      {std::string("two\nlines"), "\"two\nlines\""},
  };
  for (const auto& c : cases) EXPECT_EQ(support::csv_field(c.value), c.field) << "field " << c.field;
}

// The last row ends with a line end too, so another block can follow directly.
TEST(CsvWriter, BlockRepeatsHeaderAndEndsRowsWithCrLf) {
  std::string block = support::csv_block({"CPU", "ipc"}, {{support::whole{0}, 1.5}, {support::whole{1}, 0.25}});
  EXPECT_EQ(block, "CPU;ipc\r\n0;1.5\r\n1;0.25\r\n");
}

// Both columns are 5 wide, from "alpha" and "12345", with two blanks between; 1.00 is padded by
// one more on its left.
TEST(TextTable, AlignsNumbersRightTextLeftAndFormatsFractions) {
  std::string t = support::render_table({"name", "value"},
                                        {{std::string("alpha"), 1.0}, {std::string("b"), support::whole{12345}}});
  std::vector<std::string> lines;
  size_t start = 0;
  // Relies on the last line ending in a line feed, which brings start to t.size().
  while (start < t.size()) {
    size_t nl = t.find('\n', start);
    lines.push_back(t.substr(start, nl - start));
    start = nl + 1;
  }
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "name   value");
  EXPECT_EQ(lines[1], "-----  -----");
  EXPECT_EQ(lines[2], "alpha   1.00");
  EXPECT_EQ(lines[3], "b      12345");
}

TEST(TextTable, CentresWhenAskedAndWrapsCappedColumns) {
  support::table_style style;
  style.all = support::align::center;
  std::string t = support::render_table({"x"}, {{std::string("a")}, {std::string("abc")}}, style);
  // Padding goes on the left only; blanks that would end a line are left out.
  EXPECT_EQ(t, " x\n---\n a\nabc\n");

  support::table_style capped;
  capped.all = support::align::left;
  // Caps go by column and nullopt means none. The path is cut every 4 characters, not at words:
  // "0->1", "->2-", ">3".
  capped.max_width = {std::nullopt, 4};
  std::string w = support::render_table({"id", "path"}, {{support::whole{1}, std::string("0->1->2->3")}}, capped);
  EXPECT_EQ(w, "id  path\n--  ----\n1   0->1\n    ->2-\n    >3\n");
}

TEST(TextTable, RowsAskedForOneAtATimeInOrder) {
  // The source hands out every row in one reused vector, so a renderer that kept a row past
  // the next request would print the wrong cells.
  struct table_case {
    const char* name;
    std::vector<std::string> header;
    std::vector<std::vector<cell>> rows;
    std::vector<std::optional<size_t>> max_width;
    const char* text;
  } cases[] = {
      {"rows longer and shorter than the header: missing cells are blank text",
       {"a", "b"},
       {{support::whole{1}}, {support::whole{2}, std::string("x"), std::string("extra")}},
       {},
       "a  b\n-  -  -----\n1\n2  x  extra\n"},
      {"a capped cell wraps within its row, the columns after it stay in line",
       {"id", "path", "n"},
       {{support::whole{1}, std::string("0->1->2"), support::whole{7}}, {support::whole{22}, std::string("5"), 0.5}},
       {std::nullopt, 4, std::nullopt},
       "id  path     n\n--  ----  ----\n 1  0->1     7\n    ->2\n22  5     0.50\n"},
      {"no rows", {"a", "bb"}, {}, {}, "a  bb\n-  --\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::table_style style;
    style.max_width = c.max_width;
    std::vector<cell> row;
    std::vector<size_t> asked;
    // Existing text shows that the renderer appends and does not overwrite.
    std::string text = "kept\n";
    support::render_table_rows_into(
        text, c.header, c.rows.size(),
        [&](size_t r) -> const std::vector<cell>& {
          asked.push_back(r);
          // The assignment yields row itself, so each request overwrites the cells handed out
          // before.
          return row = c.rows[r];
        },
        style);
    EXPECT_EQ(text, std::string("kept\n") + c.text);
    // Wants 0, 1, 2 and so on: a row skipped, repeated or out of order fails, so the renderer must
    // take all it needs in one visit.
    std::vector<size_t> each_once(c.rows.size());
    for (size_t i = 0; i < each_once.size(); ++i) each_once[i] = i;
    EXPECT_EQ(asked, each_once);
    EXPECT_EQ(support::render_table(c.header, c.rows, style), c.text);
  }
}

}  // namespace
