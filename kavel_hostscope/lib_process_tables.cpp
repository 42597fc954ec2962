// lib_process: sampler lines to rows, rows to tables.
#include <algorithm>

#include <fmt/format.h>

#include "kavel_hostscope/lib_process.h"
#include "outside_tools/environment.h"
#include "outside_tools/wall_clock.h"
#include "support/json_writer.h"
#include "support/number_format.h"
#include "support/strings.h"
#include "support/text_table.h"
#include "support/utf8.h"

namespace {

// White space as the sampler's fields are separated by it (ASCII blanks and separators).
const char* const kBlank = " \t\n\v\f\r\x1c\x1d\x1e\x1f";

const process_report_kind* kind_named(const std::string& name) {
  for (const auto& k : process_report_kinds())
    if (k.name == name) return &k;
  return nullptr;
}

// A sampler field as a JSON value: a whole number, another number (sampler_number), else the
// text.
void sampler_field(support::json_writer& w, std::string_view field) {
  if (auto n = support::parse_whole(field))
    w.value(static_cast<std::int64_t>(*n));
  else if (auto v = sampler_number(field))
    w.value(*v);
  else
    w.value(field);
}

// The numbers of `text` at the places of the digits of `form` ('9' a digit, anything else
// itself), e.g. "99/99/99"; none when it does not have that form.
std::optional<std::vector<int>> numbers_in_form(std::string_view text, std::string_view form) {
  if (text.size() != form.size()) return std::nullopt;
  std::vector<int> numbers;
  bool in_number = false;
  for (size_t i = 0; i < form.size(); ++i) {
    if (form[i] != '9') {
      if (text[i] != form[i]) return std::nullopt;
      in_number = false;
      continue;
    }
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    if (!in_number) numbers.push_back(0);
    numbers.back() = numbers.back() * 10 + (text[i] - '0');
    in_number = true;
  }
  return numbers;
}

// Seconds of half a day: a time of day that goes back by more has passed midnight.
constexpr int kHalfDay = 12 * 3600;

}  // namespace

std::optional<sampler_date> sampler_banner_date(std::string_view banner) {
  for (auto field : support::split_blanks(banner, kBlank)) {
    std::optional<sampler_date> date;
    if (auto n = numbers_in_form(field, "99/99/99"))
      date = sampler_date{2000 + (*n)[2], (*n)[0], (*n)[1]};
    else if (auto iso = numbers_in_form(field, "9999-99-99"))
      date = sampler_date{(*iso)[0], (*iso)[1], (*iso)[2]};
    if (date && date->month >= 1 && date->month <= 12 && date->day >= 1 && date->day <= 31) return date;
  }
  return std::nullopt;
}

std::optional<int> sampler_clock_seconds(std::string_view clock) {
  auto n = numbers_in_form(clock, "99:99:99");
  if (!n || (*n)[0] > 23 || (*n)[1] > 59 || (*n)[2] > 60) return std::nullopt;
  return (*n)[0] * 3600 + (*n)[1] * 60 + (*n)[2];
}

std::optional<long long> lib_process::sample_time(std::string_view clock) {
  auto seconds = sampler_clock_seconds(clock);
  if (!seconds || !sampler_date_) return std::nullopt;
  if (last_clock_seconds_ >= 0 && *seconds < last_clock_seconds_ - kHalfDay) ++sampler_days_;
  if (last_clock_seconds_ < 0 && sampler_start_) {
    // The banner's date is the sampler's own, however close to midnight it started: only its
    // first time of day can be past the next midnight, and then the day after the banner is
    // the one around the start (a banner of another day is not the run's clock: left alone).
    auto on_banner_date = outside::unix_time_of_local(sampler_date_->year, sampler_date_->month,
                                                      sampler_date_->day + sampler_days_, *seconds);
    const long long before_start = on_banner_date ? *sampler_start_ - *on_banner_date : 0;
    if (before_start > kHalfDay && before_start < 3 * kHalfDay) ++sampler_days_;
  }
  last_clock_seconds_ = *seconds;
  return outside::unix_time_of_local(sampler_date_->year, sampler_date_->month, sampler_date_->day + sampler_days_,
                                     *seconds);
}

std::optional<double> sampler_number(std::string_view field) {
  static constexpr std::pair<char, double> suffixes[] = {
      {'%', 1}, {'B', 1.0 / 1024}, {'k', 1}, {'K', 1}, {'M', 1024}, {'G', 1024.0 * 1024}, {'T', 1024.0 * 1024 * 1024}};
  double scale = 1;
  std::string_view digits = field;
  for (auto [suffix, factor] : suffixes) {
    if (!field.empty() && field.back() == suffix) {
      digits.remove_suffix(1);
      scale = factor;
    }
  }
  // Not "nan" or "inf" from outside text: only digits with a point and a sign make a number.
  bool plain = !digits.empty() && digits.find_first_not_of("0123456789.-") == std::string_view::npos;
  auto v = plain ? support::parse_number(digits) : std::nullopt;
  if (!v) return std::nullopt;
  return *v * scale;
}

std::string sampler_shown_field(std::string_view column, std::string_view field) {
  const bool percent = !column.empty() && column.front() == '%';
  const bool size = column == "VSZ" || column == "RSS";
  const bool rate = column.substr(0, 3) == "kB_";
  if (!percent && !size && !rate) return std::string(field);
  bool plain = !field.empty() && field.find_first_not_of("0123456789.-") == std::string_view::npos;
  auto value = plain ? support::parse_number(field) : std::nullopt;
  if (!value) return std::string(field);
  // A number of any length: the sampler prints what the kernel counted.
  if (percent) return fmt::format("{:.1f}%", *value);
  static constexpr char units[] = {'B', 'k', 'M', 'G', 'T', 'P', 'E'};
  size_t unit = size ? 1 : 0;
  double shown = size ? *value : *value * 1024;
  while (shown >= 1024 && unit + 1 < sizeof units) {
    shown /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f}{}", shown, units[unit]);
}

void lib_process::json_to(const std::string& path) {
  json_.emplace(outside::output_file::stream_or_standard_output(path));
  sample_writers_.emplace_back([this, host = outside::host_name()](const process_sample& sample) {
    // From the sampler's own fields: JSON escapes what a name holds, so nothing is shown
    // escaped twice.
    const auto& header = sample.kind.header;
    const auto& fields = sample.fields;
    std::string text;
    support::json_writer w(text);
    // Every subcommand's lines open with the host and the Unix time they stand for.
    w.begin_object().member("host", host).key("timestamp");
    if (auto t = fields.empty() ? std::optional<long long>{} : sample_time(fields[0]))
      w.value(static_cast<std::int64_t>(*t));
    else
      w.null();
    w.member("kind", sample.kind.name);
    for (size_t i = 0; i < fields.size() && i < header.size(); ++i) {
      w.key(support::snake_case(header[i]));
      if (i == 0) {
        // The time of day, a text, as a number that needs no date beside it.
        if (auto t = sample_time(fields[i]))
          w.value(static_cast<std::int64_t>(*t));
        else
          w.null();
      } else if (i + 1 == header.size())
        w.value(fields[i]);  // the command, whatever it looks like
      else
        sampler_field(w, fields[i]);
    }
    w.end_object();
    text += '\n';
    out_.sink().with_file(&*json_).report(text);
  });
}

outside::output_file& lib_process::output_to(const std::string& path) {
  // Tables are complete only when the run is: they replace the file at its end, so a run that
  // fails never leaves a cut report where a good one was.
  if (!output_) output_.emplace(outside::output_file::open(path, outside::output_file::shape::whole));
  return *output_;
}

void lib_process::finish_output() {
  if (output_) output_->commit();
  if (json_) json_->commit();
}

lib_process::line_outcome lib_process::parse_process_output(const std::string& line,
                                                            const std::optional<std::string>& output_file,
                                                            print_style style, process_rows& output_data) {
  if (line.find_first_not_of(kBlank) == std::string::npos) return line_outcome::taken;
  // The command name is the last field of a data line and any user chooses it, so what marks
  // a line is looked for only in the fields the sampler fills itself: its banner begins with
  // "Linux", its summary lines with "Average", and a header line has the words UID and PID
  // where a data line has numbers.
  auto words = support::split_blanks(line, kBlank, 3);
  if (words[0].rfind("Linux", 0) == 0) {
    // The banner dates the samples after it.
    sampler_date_ = sampler_banner_date(line);
    sampler_days_ = 0;
    last_clock_seconds_ = -1;
    return line_outcome::taken;
  }
  if (words[0].rfind("Average", 0) == 0) return line_outcome::taken;

  if (words.size() > 3 && words[1] == "UID" && words[2] == "PID") {
    auto columns = support::split_blanks(line, kBlank);
    for (const auto& kind : process_report_kinds()) {
      if (std::find(columns.begin() + 3, columns.end(), kind.keyword) == columns.end()) continue;
      // A header line opens the next block: in block style the previous one is complete now.
      if (style == print_style::block) print_process_output(output_file, output_data);
      cur_type_ = kind.name;
      return line_outcome::taken;
    }
  }

  if (cur_type_.empty()) return line_outcome::invalid_input;
  // The fields are cut at the sampler's blanks first and only then made safe to show, so the
  // escapes written for a name never move where a field ends.
  const process_report_kind& kind = *kind_named(cur_type_);
  auto fields = support::split_blanks(line, kBlank, static_cast<size_t>(kind.split_count));
  // The table shows the sampler's short form; the other forms take its full values.
  std::vector<std::string> row;
  for (size_t i = 0; i < fields.size(); ++i)
    row.push_back(support::shown_text(i < kind.header.size() ? sampler_shown_field(kind.header[i], fields[i])
                                                             : std::string(fields[i])));
  write_all(sample_writers_, process_sample{kind, fields});
  output_data[cur_type_].push_back(std::move(row));
  ++rows_gathered_[cur_type_];
  if (style == print_style::line) print_process_output(output_file, output_data);
  return line_outcome::taken;
}

void lib_process::print_process_output(const std::optional<std::string>& output_file, process_rows& output_data) {
  if (cur_type_.empty()) return;
  auto& rows = output_data[cur_type_];
  if (rows.empty()) return;

  std::vector<std::vector<support::cell>> cells;
  cells.reserve(rows.size());
  for (const auto& row : rows) cells.emplace_back(row.begin(), row.end());
  std::string table = support::render_table(kind_named(cur_type_)->header, cells);
  table.pop_back();  // its last line end; each destination adds its own

  const auto sink = out_.sink().with_file(output_file ? &output_to(*output_file) : nullptr);
  sink.report(sink.to_file() ? table + "\n" : table + " \n\n");
  rows.clear();
}
