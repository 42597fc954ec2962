// The pipeline breakdown tree of "topdown-details": one sample's 101 counts become 56 nodes in
// four sections (retired work, front end, bad speculation, back end), laid out as indented text
// or as CSV rows. Nothing here writes anywhere: the report layer prints the laid-out text.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pmustat {

// One node of the tree. A percentage prints with "%", an absolute value (average cycles per
// request) without.
struct topdown_node {
  int level = 0;  // 0 to 4
  // The tree's labels are constant texts, so nodes refer to them: a tree is built for every
  // CPU and interval.
  std::string_view label;
  double value = 0;
  bool is_percent = true;

  bool operator==(const topdown_node&) const = default;
};

// The nodes of one section, in print order.
using topdown_section = std::vector<topdown_node>;

// The four sections computed from the counts of one sample, given in the order of the
// "topdown-details" event list, into `tree`, whose sections keep their storage from one call to
// the next; counts past position 100 are ignored. A name whose event text stands twice in the
// list reads the later position. Throws std::invalid_argument when fewer than 101 counts are
// given.
void topdown_tree_into(std::span<const double> counts, std::vector<topdown_section>& tree);

// The path of every node of the tree, section by section in print order: the node's label and
// its parents' labels in snake_case joined by "." ("backend_bound.memory_bound"), the name a
// node has in the machine-readable outputs.
std::vector<std::vector<std::string>> topdown_node_paths(const std::vector<topdown_section>& tree);

// The tree laid out and appended to `out`, whose storage a caller may keep from tree to tree:
// "Metric"/"Value" with a rule line under it (or the CSV row Level;Metric;Value), then each
// section followed by two bare line feeds (in CSV too). A node in text indents 4 spaces per
// level and pads the label to 50 characters, so the value (two decimals, "%" for a percentage)
// begins in column 51; CSV writes level + 1, the label and the same value text.
void append_topdown_tree(std::string& out, const std::vector<topdown_section>& tree, bool csv);

}  // namespace pmustat
