// The values of a collection kept for its picture (-svg): the metric rows and the breakdown
// trees as the report layer computed them, per metric, aggregate object and interval, drawn
// once at the end of the run.
//
// A row's numeric columns (the plain numbers calculate_metric returns) and, of a breakdown
// tree, its level-1 and level-2 nodes are kept as doubles, one per value: a fixed number of
// bytes per cell however long the labels are. An object is named once.
//
// Intervals: a value for an object that already has one in the current interval, or one at
// another time, starts the next interval; the records of one interval share their time.
//
// What is drawn, per metric in the order first met:
// - with more than one interval, a heatmap per numeric column (x: time, y: the objects in the
//   order the report met them, colour: the value);
// - with one interval (no -I), one bar per object per column;
//   either titled by the column's name, the unit it ends with in parentheses
//   ("cpu-freq(GHz)": GHz) given to the colour bar or the y axis;
// - "topdown-details": the level-1 shares as stacked areas over time, first the whole system:
//   the system-level sample (object "system") where the run has one, otherwise, with several
//   objects, the unweighted mean of their shares, titled as such; then each other object (the
//   first kMaxAreaPanels, the first panel saying how many more there are and naming them in
//   its note's tooltip); then the heatmap of the level-2 node with the largest mean share of
//   all slots (its parent's share times its own), of every object; with one interval, bars of
//   each level-1 share and of that node instead.
//
// Adds come from several reader threads; they are serialised here.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kavel_pmustat/collection_kinds.h"
#include "kavel_pmustat/pcm_lib_metric_table.h"
#include "kavel_pmustat/pcm_lib_topdown.h"
#include "kavel_pmustat/report_writer.h"
#include "support/svg_plot.h"

namespace pmustat {

// As a report writer it keeps each row and tree as it is made; intervals end by their time.
class interval_pictures : public report_writer {
 public:
  static constexpr size_t kMaxAreaPanels = 16;

  explicit interval_pictures(collection_mode mode);
  interval_pictures(const interval_pictures&) = delete;
  interval_pictures& operator=(const interval_pictures&) = delete;
  ~interval_pictures() override;

  // One row of `metric` for the object `label` at `time` (seconds), its values plain numbers.
  // A text cell is kept as no value.
  void add_row(const metric_def& metric, const metric_row& row, std::string_view label, double time);
  // One breakdown tree of the object `label` at `time`.
  void add_tree(std::string_view label, double time, const std::vector<topdown_section>& tree);

  void row(const reader_setup& setup, const report_row& row) override;
  void tree(const reader_setup& setup, const report_tree& tree) override;

  // The page with every metric's panels, written in pieces through out.
  void draw(const support::svg::page& page, const support::svg::text_out& out) const;

 private:
  struct grid;
  grid& grid_of(std::string_view name, size_t width, std::vector<std::string> columns);

  collection_mode mode_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<grid>> grids_;
};

}  // namespace pmustat
