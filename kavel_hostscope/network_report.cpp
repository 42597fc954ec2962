/*
 * Turns one collection of groups, counters and interrupt counts into text lines, readings for the
 * rate computation, and JSON lines. The key functions tie these together: readings stores each
 * number under its key, the rates are held under the same keys, and both writers find a rate by
 * building that key again. A change to a key's layout therefore has to reach all of them at once,
 * or rates go missing without an error. Values that did not parse as whole numbers appear in the
 * text lines only.
 */
#include "kavel_hostscope/network_report.h"

#include <charconv>
#include <cstdint>
#include <map>

#include "support/json_writer.h"
#include "support/strings.h"
#include "support/utf8.h"

network_report::counter network_report::counter_of(std::string_view name, std::string_view value) {
  counter c{std::string(name), std::string(value), std::nullopt};
  unsigned long long n = 0;
  // from_chars takes no leading space or plus sign, and for an unsigned type no minus. The end
  // check refuses a partly read value and err refuses one too large, so "1234" gets a number while
  // "12 kB", "-1" and "" keep only their text.
  auto [end, err] = std::from_chars(value.data(), value.data() + value.size(), n);
  // A counter without a name could not be told from another one from read to read.
  if (!name.empty() && !value.empty() && err == std::errc() && end == value.data() + value.size()) c.number = n;
  return c;
}

std::string network_report::label_text(const interrupt& i) {
  std::string text = support::shown_text(i.label);
  if (!i.name.empty()) text += " " + support::shown_text(i.name);
  if (!i.queue.empty()) text += " (queue " + i.queue + ")";
  return text;
}

std::string network_report::label_line(const interrupt& i) { return "\t" + label_text(i); }

std::string network_report::counter_line(const counter& c) {
  return "\t" + support::shown_text(c.name) + "=" + support::shown_text(c.value);
}

std::string network_report::key(const group& g, const counter& c) {
  return g.title + "\t" + support::shown_text(c.name);
}

std::string network_report::key(const group& g, const interrupt& i, const counter& count) {
  return g.title + "\t" + label_text(i) + "\t" + count.name;
}

std::vector<std::string> network_report::lines(const group& g, const counter_rates::rates* figures) {
  // Null stands for no rate, either because no figures were given or because this key has none;
  // the line is then written without one.
  auto figure = [&](const std::string& k) -> const double* {
    if (!figures) return nullptr;
    auto at = figures->find(k);
    return at == figures->end() ? nullptr : &at->second;
  };
  std::vector<std::string> out{g.title};
  if (!g.note.empty()) out.push_back(g.note);
  for (const auto& c : g.counters) {
    std::string line = counter_line(c);
    if (c.number)
      if (const double* rate = figure(key(g, c))) line += " (" + counter_rates::shown(*rate) + ")";
    out.push_back(std::move(line));
  }
  for (const auto& i : g.interrupts) {
    out.push_back(label_line(i));
    // Five counts to a line, so that a host of many CPUs still reads down the screen.
    std::string entries;
    int in_line = 0;
    for (const auto& count : i.counts) {
      entries += count.name + "(" + support::shown_text(count.value);
      if (count.number)
        if (const double* rate = figure(key(g, i, count))) entries += " " + counter_rates::shown(*rate);
      entries += ") ";
      if (++in_line == 5) {
        out.push_back("\t\t" + entries);
        entries.clear();
        in_line = 0;
      }
    }
    // The last, shorter line: 12 counts give lines of 5, 5 and 2, and 10 counts leave nothing to
    // add here.
    if (in_line > 0) out.push_back("\t\t" + entries);
  }
  return out;
}

std::vector<std::string> network_report::lines(const groups& report, const counter_rates::rates* figures) {
  std::vector<std::string> out;
  for (const auto& g : report) {
    auto added = lines(g, figures);
    out.insert(out.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
  }
  return out;
}

counter_rates::readings network_report::readings(const groups& report) {
  counter_rates::readings values;
  for (const auto& g : report) {
    // Assignment lets a later duplicate key replace the earlier one. json_lines does the same with
    // insert_or_assign, so that a value and its rate come from the same counter.
    for (const auto& c : g.counters)
      if (c.number) values[key(g, c)] = *c.number;
    for (const auto& i : g.interrupts)
      for (const auto& count : i.counts)
        if (count.number) values[key(g, i, count)] = *count.number;
  }
  return values;
}

namespace {

// What one JSON line tells of its value besides the number.
struct json_entry {
  // These pointers borrow from the report passed to json_lines, which outlives the map there. The
  // loops that fill them bind by reference, so the addresses are those of the report's own
  // elements.
  const network_report::group* group;
  const network_report::counter* value;
  const network_report::interrupt* interrupt;  // null for a counter
};

}  // namespace

std::string network_report::json_lines(double time, std::string_view host, std::string_view interface,
                                       const groups& report, const std::optional<counter_rates::rates>& rates,
                                       bool with_rates) {
  // In the order of the readings' keys, one line per key: a key given twice is the later value,
  // as the rates take it.
  std::map<std::string, json_entry> entries;
  for (const auto& g : report) {
    for (const auto& c : g.counters)
      if (c.number) entries.insert_or_assign(key(g, c), json_entry{&g, &c, nullptr});
    for (const auto& i : g.interrupts)
      for (const auto& count : i.counts)
        if (count.number) entries.insert_or_assign(key(g, i, count), json_entry{&g, &count, &i});
  }
  std::string out;
  for (const auto& [name, e] : entries) {
    support::json_writer w(out);
    w.begin_object()
        .member("host", host)
        .member("timestamp", time)
        .member("time", time)
        .member("interface", interface)
        .member("group", support::snake_case(e.group->title));
    if (!e.interrupt) {
      w.member("counter", support::shown_text(e.value->name));
    } else {
      std::string label = support::shown_text(e.interrupt->label);
      // The colon goes: "38:" becomes "38". A label without one is kept whole, since find then
      // gives npos and substr stops at the end.
      w.member("interrupt", std::string_view(label).substr(0, label.find(':')));
      if (!e.interrupt->name.empty()) w.member("name", support::shown_text(e.interrupt->name));
      if (!e.interrupt->queue.empty()) w.member("queue", e.interrupt->queue);
      w.member("cpu", e.value->name);
    }
    w.member("value", static_cast<std::uint64_t>(*e.value->number));
    if (with_rates) {
      // Stays empty when the collection has no rates or when they hold nothing for this key, such
      // as a counter that has just appeared.
      std::optional<double> rate;
      if (rates) {
        auto at = rates->find(name);
        if (at != rates->end()) rate = at->second;
      }
      w.member("rate", rate);
    }
    w.end_object();
    out += '\n';
  }
  return out;
}
