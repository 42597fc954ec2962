/*
 * Checks the top-down tree from the event counts to the printed text. tree_of turns a list of
 * counts into sections of nodes, flatten lines the nodes up for comparison by position, and render
 * gives the text or CSV form. The first tests compare whole trees with the samples of the harness,
 * and the next ones fix the section limits, the results for zero counts, the positions that are
 * read and the length of the list. The layout tests build small trees by hand, so they depend on
 * no counts.
 */
#include <gtest/gtest.h>

#include <map>
#include <span>
#include <string>
#include <vector>

#include "harness/topdown_samples.h"
#include "kavel_pmustat/pcm_lib_topdown.h"
#include "support/number_format.h"

namespace {

using pmustat::topdown_node;
using pmustat::topdown_section;

// Joins the sections in order, so index i holds node number i + 1 of the whole tree.
std::vector<topdown_node> flatten(const std::vector<topdown_section>& tree) {
  std::vector<topdown_node> all;
  for (const auto& section : tree) all.insert(all.end(), section.begin(), section.end());
  return all;
}

// Returns a copy, which the tests are free to change.
std::vector<double> realistic_counts() { return harness::worked_sample_named("realistic").counts; }

// The tree of a sample, as the metric engine makes it for the report.
std::vector<topdown_section> tree_of(std::span<const double> counts) {
  std::vector<topdown_section> tree;
  pmustat::topdown_tree_into(counts, tree);
  return tree;
}

// The text the report layer writes for a tree.
std::string render(const std::vector<topdown_section>& tree, bool csv) {
  std::string out;
  pmustat::append_topdown_tree(out, tree, csv);
  return out;
}

TEST(TopdownTree, MatchesIndependentlyWorkedValuesNodeByNode) {
  auto cases = harness::worked_samples();
  // The sizes are asserted, not merely expected: the loop below indexes c.nodes with the positions
  // of the computed tree, so a shorter list would be read past its end.
  ASSERT_EQ(cases.size(), 8u);
  for (const auto& c : cases) {
    ASSERT_EQ(c.counts.size(), 101u) << c.name;
    ASSERT_EQ(c.nodes.size(), 56u) << c.name;
    auto got = flatten(tree_of(c.counts));
    ASSERT_EQ(got.size(), 56u) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      const harness::worked_node& want = c.nodes[i];
      std::string where = c.name + ", node " + std::to_string(i + 1) + " \"" + std::string(want.label) + "\"";
      EXPECT_EQ(got[i].level, want.level) << where;
      EXPECT_EQ(got[i].label, want.label) << where;
      EXPECT_EQ(got[i].is_percent, want.is_percent) << where;
      // Allows the last few bits to differ, since the two values may be computed in a different
      // order. The next check compares the printed form, where even such a difference could tip
      // the rounding.
      EXPECT_DOUBLE_EQ(got[i].value, want.value) << where;
      EXPECT_EQ(support::fixed2(got[i].value), support::fixed2(want.value)) << where;
    }
  }
}

TEST(TopdownTree, PrintsTheWorkedTreesWholeInTextAndCsv) {
  for (const auto& c : harness::worked_samples()) {
    auto tree = tree_of(c.counts);
    EXPECT_EQ(render(tree, false), harness::worked_tree_text(c)) << c.name;
    EXPECT_EQ(render(tree, true), harness::worked_tree_csv(c)) << c.name;
  }
}

TEST(TopdownTree, SectionsEndAfterRetiredFrontEndBadSpeculationAndBackEnd) {
  // The shape of the tree does not depend on the counts, so zeros are enough. The four sizes add
  // up to the 56 nodes: 18 + 18 + 3 + 17.
  auto tree = tree_of(std::vector<double>(101, 0.0));
  ASSERT_EQ(tree.size(), 4u);
  EXPECT_EQ(tree[0].size(), 18u);
  EXPECT_EQ(tree[1].size(), 18u);
  EXPECT_EQ(tree[2].size(), 3u);
  EXPECT_EQ(tree[3].size(), 17u);
  EXPECT_EQ(tree[0].front().label, "Retired");
  EXPECT_EQ(tree[1].front().label, "Frontend Bound");
  EXPECT_EQ(tree[2].front().label, "Bad Speculation");
  EXPECT_EQ(tree[3].front().label, "Backend Bound");
}

TEST(TopdownTree, AllCountsZeroPrintZeroExceptTheComplements) {
  // By node number: the complements of a zero division, and "Backend Bound" (100 less three
  // zero categories). The second "Non-Microcode" (node 35) is a division and prints 0.
  const std::map<size_t, std::string> hundred = {{3, "Non-Microcode"},       {6, "Non-Fused Branch"}, {10, "Other"},
                                                 {13, "Other(Instruction)"}, {17, "Other ops"},       {18, "Non-FP"},
                                                 {40, "Backend Bound"}};
  auto nodes = flatten(tree_of(std::vector<double>(101, 0.0)));
  ASSERT_EQ(nodes.size(), 56u);
  for (size_t i = 0; i < nodes.size(); ++i) {
    size_t number = i + 1;
    std::string shown = support::fixed2(nodes[i].value) + (nodes[i].is_percent ? "%" : "");
    // The complements come first, then the kind of node decides: "0.00%" for a percentage, "0.00"
    // for an absolute value.
    std::string want = hundred.count(number) ? "100.00%" : nodes[i].is_percent ? "0.00%" : "0.00";
    if (hundred.count(number)) {
      EXPECT_EQ(nodes[i].label, hundred.at(number));
    }
    EXPECT_EQ(shown, want) << "node " << number << " \"" << nodes[i].label << "\"";
  }
  // Nodes 26 and 29 are absolute values. The loop takes the percent sign from the node itself on
  // both sides, so it would not notice a wrong flag; these two lines do.
  EXPECT_FALSE(nodes[25].is_percent) << nodes[25].label;
  EXPECT_FALSE(nodes[28].is_percent) << nodes[28].label;
}

TEST(TopdownTree, EarlierPositionOfADuplicatedEventIsNeverRead) {
  // Each pair: the earlier and the later position of one event text, and a node that reads it.
  struct Case {
    // Positions count from 0 in the list of counts.
    size_t earlier, later;
    const char* node;
  } cases[] = {
      {69, 72, "Decoder"},           // decoder_stall
      {83, 85, "Decoupling Queue"},  // ic_dq_stall
      {40, 75, "Core Dynamic"},      // core_dynamic_restriction_0
      {35, 73, "Frontend Bound"},    // statistic_restriction_1 (the larger of the two)
  };
  auto base_counts = realistic_counts();
  base_counts[73] = 9e8;  // so that statistic_restriction_1 is the larger restriction
  const auto base = flatten(tree_of(base_counts));
  for (const auto& c : cases) {
    auto earlier = base_counts;
    // Tripling a count that any node reads would move some value, so the whole tree has to stay
    // equal to the base.
    earlier[c.earlier] *= 3;
    EXPECT_EQ(flatten(tree_of(earlier)), base) << "position " << c.earlier;

    auto later = base_counts;
    // The counterpart: halving the later position must move the named node. For position 73 the
    // count drops from 9e8 to 4.5e8.
    later[c.later] *= 0.5;
    auto moved = flatten(tree_of(later));
    bool changed = false;
    // Labels are not unique in the tree ("Non-Microcode" occurs twice), so one changed node with
    // the label is enough.
    for (size_t i = 0; i < moved.size(); ++i)
      if (moved[i].label == c.node && moved[i].value != base[i].value) changed = true;
    EXPECT_TRUE(changed) << "\"" << c.node << "\" ignores position " << c.later;
  }
}

TEST(TopdownTree, CountsPastTheListAreIgnoredAndTooFewAreRefused) {
  auto counts = realistic_counts();
  auto longer = counts;
  // Makes 104 counts; the three extra ones must leave every node as it was.
  longer.insert(longer.end(), {5.0, 6.0, 7.0});
  EXPECT_EQ(flatten(tree_of(longer)), flatten(tree_of(counts)));

  // Leaves 100 counts, one too few. The message is compared in full because it names both numbers.
  counts.pop_back();
  try {
    tree_of(counts);
    FAIL() << "100 counts accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "topdown-details needs 101 counts, the sample has 100");
  }
}

// In text a node is indented by 4 spaces per level and its value starts at column 50, counted from
// 0: at level 4, 16 spaces, a label of 33 characters and 1 space make 50. In CSV the level is
// printed one higher, so 0 becomes 1, and the row ends with a carriage return and a line feed.
// Negative values and those above one hundred are printed as they are.
TEST(TopdownLayout, HeaderAndNodesInTextAndCsv) {
  // "Retired" has 7 characters, and 7 + 43 = 50.
  const std::string pad43(43, ' ');
  struct Case {
    const char* what;
    std::string label;
    double value;
    int level;
    bool csv, absolute;
    std::string expected;
  } cases[] = {
      {"level 0 percentage", "Retired", 12.5, 0, false, false, "Retired" + pad43 + "12.50%\n"},
      {"level 4 percentage", "Delay Fill Request(For Reference)", 10.689, 4, false, false,
       std::string(16, ' ') + "Delay Fill Request(For Reference)" + " " + "10.69%\n"},
      {"level 3 absolute", "IC MAB Latency(For Reference)", 16.5517, 3, false, true,
       std::string(12, ' ') + "IC MAB Latency(For Reference)" + std::string(9, ' ') + "16.55\n"},
      {"negative complement", "Backend Bound", -33.3333, 0, false, false,
       "Backend Bound" + std::string(37, ' ') + "-33.33%\n"},
      {"above one hundred", "Non-Microcode", 650.0, 1, false, false,
       "    Non-Microcode" + std::string(33, ' ') + "650.00%\n"},
      {"csv level 0", "Retired", 12.5, 0, true, false, "1;Retired;12.50%\r\n"},
      {"csv level 4 absolute", "MIB Fill Delay(For Reference)", 85, 4, true, true,
       "5;MIB Fill Delay(For Reference);85.00\r\n"},
  };
  // Each node alone in a tree: the tree's text is the header, the node and the section's end.
  const std::string text_header = render({}, false), csv_header = render({}, true);
  EXPECT_EQ(text_header, "Metric" + std::string(44, ' ') + "Value\n" + std::string(35, '-') + std::string(15, ' ') +
                             std::string(10, '-') + "\n");
  EXPECT_EQ(csv_header, "Level;Metric;Value\r\n");
  for (const auto& c : cases) {
    // The braces stand for the tree, its one section and that section's one node. The last field
    // is is_percent, hence the negation.
    const std::vector<topdown_section> tree = {{{c.level, c.label, c.value, !c.absolute}}};
    const std::string whole = render(tree, c.csv);
    const std::string& header = c.csv ? csv_header : text_header;
    ASSERT_TRUE(whole.starts_with(header) && whole.ends_with("\n\n")) << c.what << ": " << whole;
    // Cuts off the header and the two line feeds that end the section; the node's own line end
    // stays and is part of the comparison.
    const std::string node = whole.substr(header.size(), whole.size() - header.size() - 2);
    EXPECT_EQ(node, c.expected) << c.what;
    if (!c.csv) {
      // Confirms the column apart from the expected text: the first character at or after column
      // 50 that is not a space has to be at 50 itself.
      EXPECT_EQ(node.find_first_not_of(' ', 50), 50u) << c.what;
    }
  }
}

// The section end is the same in both forms: plain line feeds even in CSV, where the rows
// themselves end with a carriage return and a line feed. It follows the last section too.
TEST(TopdownLayout, EachSectionEndsWithTwoBareLineFeeds) {
  const std::vector<topdown_section> tree = {
      {{0, "Retired", 12.5, true}, {1, "Microcode", 3, true}},
      {{3, "IC MAB Latency(For Reference)", 16.5517, false}},
  };
  EXPECT_EQ(render(tree, true),
            "Level;Metric;Value\r\n"
            "1;Retired;12.50%\r\n"
            "2;Microcode;3.00%\r\n"
            "\n\n"
            "4;IC MAB Latency(For Reference);16.55\r\n"
            "\n\n");
  EXPECT_EQ(render(tree, false), "Metric" + std::string(44, ' ') + "Value\n" + std::string(35, '-') +
                                     std::string(15, ' ') + std::string(10, '-') + "\n" + "Retired" +
                                     std::string(43, ' ') + "12.50%\n" + "    Microcode" + std::string(37, ' ') +
                                     "3.00%\n" + "\n\n" + "            IC MAB Latency(For Reference)" +
                                     std::string(9, ' ') + "16.55\n" + "\n\n");
}

}  // namespace
