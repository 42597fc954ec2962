// The worked samples of the pipeline breakdown tree (pmustat/fixtures/topdown_expected.txt,
// written by topdown_expected.py beside it): per case the 101 counts of one sample and the 56
// nodes worked out from them, plus the layouts the tree must print them in.
#pragma once

#include <string>
#include <vector>

namespace harness {

struct worked_node {
  int level = 0;
  std::string label;
  double value = 0;
  bool is_percent = true;
};

struct worked_sample {
  std::string name;
  std::vector<double> counts;      // positions 0 to 100
  std::vector<worked_node> nodes;  // the 56 nodes in print order
};

// All cases of the fixture, in file order. Throws std::runtime_error when it is unreadable.
std::vector<worked_sample> worked_samples();
// One case by name. Throws std::out_of_range for an unknown name.
worked_sample worked_sample_named(const std::string& name);

// The tree of a worked sample as the program must print it: text (header, indented nodes,
// two line feeds after each of the four sections) or CSV rows.
std::string worked_tree_text(const worked_sample& sample);
std::string worked_tree_csv(const worked_sample& sample);

}  // namespace harness
