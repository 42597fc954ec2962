// The latest values of a set of gauges and counters, laid out in the text exposition format
// that metric scrapers read (families of samples, each family under its "# HELP" and
// "# TYPE ... gauge" or "counter" lines, each sample "name{label="value",...} number").
//
// Setting a sample again replaces its value; nothing is ever removed, so a text meant to hold
// one moment's values is a new object for each moment (see add() to join several). Names are
// made valid metric and label names (metric_name); label values and help texts are repaired to
// valid UTF-8 and escaped as the format asks ('\', '"' and line ends). A value that is not
// finite is written as NaN, +Inf or -Inf, as the format spells them. Families come out sorted
// by name, samples within a family by their labels, so the same values always give the same
// text.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support {

// `text` as a metric or label name: snake_case (support/strings.h), with "_" before a leading
// digit; "_" for text without letters or digits.
std::string metric_name(std::string_view text);

class exposition_text {
 public:
  using labels = std::vector<std::pair<std::string, std::string>>;  // name, value
  enum class family_type { gauge, counter };

  // The latest value of the sample of `family` with these labels (in this order); the family's
  // help and type are the ones given first.
  void set(std::string_view family, std::string_view help, const labels& sample_labels, double value,
           family_type type = family_type::gauge);
  // Every counter sample here added to the sample of the same family and labels in `totals`
  // (one new there starts from 0), and then set here to that sum: a text of one interval's
  // counts becomes the counts since the first interval that `totals` took. Gauges are left.
  void accumulate_into(exposition_text& totals);
  // Every sample of `other` set here as well, replacing a sample of the same family and labels;
  // a family new here takes `other`'s help.
  void add(const exposition_text& other);
  // Every family with its samples, each line ended by a line feed.
  std::string text() const;
  bool empty() const { return families_.empty(); }

 private:
  struct family {
    std::string help;
    family_type type = family_type::gauge;
    std::map<std::string, double> samples;  // the laid-out labels ("{a="1"}", or "") to the value
  };
  std::map<std::string, family> families_;
};

}  // namespace support
