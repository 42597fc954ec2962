#include "kavel_pmustat/report_writer.h"

namespace pmustat {

// A writer takes only the parts of the report its format has; the rest it lets pass.
report_writer::~report_writer() = default;
void report_writer::row(const reader_setup&, const report_row&) {}
void report_writer::table(const reader_setup&, const report_table&) {}
void report_writer::tree(const reader_setup&, const report_tree&) {}
void report_writer::interval_end(child_kind, bool) {}

}  // namespace pmustat
