// A report writer for tests: it keeps what the report layer hands its writers, typed, so a
// test reads the rows, tables, trees and interval ends themselves instead of parsing the
// console back into them.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kavel_pmustat/report_writer.h"

namespace pmustat_test {

class capturing_writer : public pmustat::report_writer {
 public:
  struct table_taken {
    std::string name;
    std::vector<std::string> header;
    std::vector<pmustat::metric_row> rows;
  };
  struct row_taken {
    std::string metric;
    std::string object;
    double time = 0;
    pmustat::metric_row cells;
  };
  struct tree_taken {
    std::string object;
    double time = 0;
    std::vector<pmustat::topdown_section> sections;
  };

  void row(const pmustat::reader_setup&, const pmustat::report_row& r) override {
    std::lock_guard<std::mutex> hold(mutex_);
    rows.push_back({std::string(r.metric.name), std::string(r.object), r.time, r.row});
  }
  void table(const pmustat::reader_setup&, const pmustat::report_table& t) override {
    std::lock_guard<std::mutex> hold(mutex_);
    tables.push_back({std::string(t.name), t.header, t.rows});
  }
  void tree(const pmustat::reader_setup&, const pmustat::report_tree& t) override {
    std::lock_guard<std::mutex> hold(mutex_);
    trees.push_back({std::string(t.object), t.time, t.tree});
  }
  void interval_end(pmustat::child_kind source, bool whole) override {
    std::lock_guard<std::mutex> hold(mutex_);
    intervals.emplace_back(source, whole);
  }

  // The rows of every table, in the order the tables were handed on.
  std::vector<pmustat::metric_row> table_rows() const {
    std::vector<pmustat::metric_row> all;
    for (const auto& t : tables) all.insert(all.end(), t.rows.begin(), t.rows.end());
    return all;
  }

  std::vector<table_taken> tables;
  std::vector<row_taken> rows;
  std::vector<tree_taken> trees;
  std::vector<std::pair<pmustat::child_kind, bool>> intervals;

 private:
  std::mutex mutex_;
};

}  // namespace pmustat_test
