/*
 * Puts together one run's writers: those the plan already holds are shared as they are, and
 * exactly one new writer for the report itself comes last.
 */
#include "kavel_pmustat/report_formats.h"

#include <memory>

#include "kavel_pmustat/json_lines_writer.h"
#include "kavel_pmustat/table_writer.h"
#include "outside_tools/environment.h"

namespace pmustat {

report_writers format_writers(const report_plan& plan) {
  report_writers writers;
  if (plan.prom) writers.push_back(plan.prom);
  if (plan.pictures) writers.push_back(plan.pictures);
  // JSON wins when both are set; plan.csv is then not looked at.
  if (plan.json)
    writers.push_back(std::make_shared<json_lines_writer>(plan.sink(), outside::host_name()));
  else
    writers.push_back(std::make_shared<table_writer>(plan.sink(), plan.csv));
  return writers;
}

}  // namespace pmustat
