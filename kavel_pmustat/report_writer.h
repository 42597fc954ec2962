// The one interface through which the counter report reaches its formats: the report layer
// groups the records, computes the rows and trees and hands each of them, as typed values, to
// every writer that planning put in the run's list (text tables or CSV, JSON lines, the scrape
// file, the picture; a capturing writer in tests). Only a writer turns values into text.
//
// What a writer is handed, in the order the report makes it:
// - row(): each metric row as soon as it is made, aggregate by aggregate and in each the
//   metrics in their order, for writers that keep values per row and object;
// - table(): a whole table once its rows are complete (one per metric and sample or window,
//   one per configuration sample or window), for writers that lay out tables;
// - tree(): the breakdown tree of one aggregate and sample;
// - interval_end(): the end of one interval of a source (a child kind), whole, or cut short
//   (a lost line, the end of the stream, a failed write), whose values must not stand.
// Rows hold plain numbers: counts and rates as the metric computed them (the text table's
// compact unit form, "6000 M", is made by the text writer alone).
//
// Calls come from the reader threads, one reader per source; a writer that is shared by the
// sources serialises what it keeps. A writer whose output cannot take the report throws
// outside::output_error, which ends the reader that met it.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kavel_pmustat/collection_kinds.h"
#include "kavel_pmustat/pcm_lib_metric_table.h"
#include "kavel_pmustat/pcm_lib_topdown.h"
#include "kavel_pmustat/reader_setup.h"

namespace pmustat {

// A whole table: a metric's rows, or the raw configuration rows of a child kind.
struct report_table {
  std::string_view name;                   // the metric's name, or the child kind's
  const metric_def* metric = nullptr;      // none for configuration rows
  const std::vector<std::string>& header;  // names the rows' columns in order
  const std::vector<metric_row>& rows;     // plain numbers
};

// One metric row as it was made, with the aggregate it belongs to and its time.
struct report_row {
  const metric_def& metric;
  const metric_row& row;
  std::string_view object;  // the aggregate label
  double time = 0;
};

// The breakdown tree of one aggregate and sample.
struct report_tree {
  const metric_def& metric;
  double time = 0;
  std::string_view object;  // the aggregate label
  const std::vector<topdown_section>& tree;
};

class report_writer {
 public:
  virtual ~report_writer();

  virtual void row(const reader_setup& setup, const report_row& row);
  virtual void table(const reader_setup& setup, const report_table& table);
  virtual void tree(const reader_setup& setup, const report_tree& tree);
  // `whole`: every record of the interval arrived and was handed on; otherwise what the
  // writer took of the interval is to be forgotten.
  virtual void interval_end(child_kind source, bool whole);
};

using report_writers = std::vector<std::shared_ptr<report_writer>>;

}  // namespace pmustat
