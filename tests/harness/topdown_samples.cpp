/*
 * Loads the expected breakdown trees from a line-based fixture and renders a sample as text or CSV
 * for comparison with program output. The reader keeps one piece of state, the last sample opened:
 * a case line adds a sample, and the counts and node lines after it fill that one. The renderers
 * work from a loaded sample's nodes alone, and a node of level 0 tells them where a section
 * starts.
 */
#include "harness/topdown_samples.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/number_format.h"

namespace harness {

namespace {

double number(const std::string& text) {
  auto v = support::parse_number(text);
  if (!v) throw std::runtime_error("topdown_expected.txt: not a number: " + text);
  return *v;
}

// Each section opens with its level 0 node; two line feeds close the section before it.
bool opens_section(const worked_node& n) { return n.level == 0; }

// Text that already reaches the width comes back uncut, with no blank added after it.
std::string pad(std::string s, size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

std::string shown(const worked_node& n) { return support::fixed2(n.value) + (n.is_percent ? "%" : ""); }

}  // namespace

std::vector<worked_sample> worked_samples() {
  const std::string path = std::string(TEST_SOURCE_DIR) + "/pmustat/fixtures/topdown_expected.txt";
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::vector<worked_sample> cases;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string tag;
    words >> tag;
    if (tag == "case") {
      cases.push_back({});
      words >> cases.back().name;
      continue;
    }
    if (cases.empty()) throw std::runtime_error(path + ": data before the first case");
    if (tag == "counts") {
      std::string w;
      while (words >> w) cases.back().counts.push_back(number(w));
    } else if (tag == "node") {
      // The line is split again at tabs alone, so a label may hold blanks. The tag is f[0],
      // followed by level, label, value and unit, which makes five parts.
      std::vector<std::string> f;
      std::istringstream tabs(line);
      for (std::string part; std::getline(tabs, part, '\t');) f.push_back(part);
      if (f.size() != 5) throw std::runtime_error(path + ": bad node line: " + line);
      cases.back().nodes.push_back({std::stoi(f[1]), f[2], number(f[3]), f[4] == "percent"});
    } else {
      throw std::runtime_error(path + ": unknown line: " + line);
    }
  }
  return cases;
}

worked_sample worked_sample_named(const std::string& name) {
  // Each call reads the fixture again, so the result is a copy that depends on no shared list.
  for (auto& c : worked_samples())
    if (c.name == name) return c;
  throw std::out_of_range("no worked sample " + name);
}

std::string worked_tree_text(const worked_sample& sample) {
  std::string out = pad("Metric", 50) + "Value\n" + pad(std::string(35, '-'), 50) + std::string(10, '-') + "\n";
  for (size_t i = 0; i < sample.nodes.size(); ++i) {
    const auto& n = sample.nodes[i];
    // The first section has none before it to close; the last one is closed by the return below.
    if (i > 0 && opens_section(n)) out += "\n\n";
    // The indent is part of the 50 columns, so values line up at every level: a level 2 label
    // starts after 8 blanks.
    out += pad(std::string(4 * n.level, ' ') + n.label, 50) + shown(n) + "\n";
  }
  return out + "\n\n";
}

std::string worked_tree_csv(const worked_sample& sample) {
  std::string out = "Level;Metric;Value\r\n";
  for (size_t i = 0; i < sample.nodes.size(); ++i) {
    const auto& n = sample.nodes[i];
    if (i > 0 && opens_section(n)) out += "\n\n";
    // Levels count from 1 here, so a level 0 node starts with "1;". Rows end in CR LF, but the
    // section breaks are bare line feeds.
    out += std::to_string(n.level + 1) + ";" + n.label + ";" + shown(n) + "\r\n";
  }
  return out + "\n\n";
}

}  // namespace harness
