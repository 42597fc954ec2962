/*
 * Builds the text a metric scraper reads from families of samples kept in sorted maps. set() turns
 * the labels into their final text at once and uses that as the sample's key, so add(),
 * accumulate_into() and text() work on text already escaped and do not escape it again. A family's
 * help and type are fixed by whichever call creates it.
 */
#include "support/exposition_text.h"

#include <fmt/format.h>

#include <cmath>

#include "support/strings.h"
#include "support/utf8.h"

namespace support {

namespace {

// The escapes of a label value; a help text escapes the same but '"'.
std::string escaped(std::string_view text, bool quotes) {
  // Repair comes first and the loop makes one pass, so a backslash added for one character is not
  // escaped again.
  std::string repaired = lossy_utf8(text);
  std::string out;
  out.reserve(repaired.size());
  for (char c : repaired) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '"' && quotes)
      out += "\\\"";
    else
      out += c;
  }
  return out;
}

std::string number(double v) {
  // fmt would spell these "nan" and "inf", not as the format does.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

}  // namespace

std::string metric_name(std::string_view text) {
  std::string name = snake_case(text);
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) name.insert(0, "_");
  return name;
}

void exposition_text::set(std::string_view family_name, std::string_view help, const labels& sample_labels,
                          double value, family_type type) {
  std::string laid_out;
  for (const auto& [name, label_value] : sample_labels) {
    laid_out += laid_out.empty() ? "{" : ",";
    laid_out += metric_name(name);
    laid_out += "=\"";
    laid_out += escaped(label_value, true);
    laid_out += '"';
  }
  if (!laid_out.empty()) laid_out += '}';
  auto [at, added] = families_.try_emplace(metric_name(family_name));
  if (added) {
    at->second.help = escaped(help, false);
    at->second.type = type;
  }
  // Label order is part of the key: a then b and b then a make two samples.
  at->second.samples[laid_out] = value;
}

void exposition_text::add(const exposition_text& other) {
  for (const auto& [name, f] : other.families_) {
    auto [at, added] = families_.try_emplace(name);
    if (added) {
      at->second.help = f.help;
      at->second.type = f.type;
    }
    for (const auto& [labels_text, value] : f.samples) at->second.samples[labels_text] = value;
  }
}

void exposition_text::accumulate_into(exposition_text& totals) {
  for (auto& [name, f] : families_) {
    if (f.type != family_type::counter) continue;
    auto [at, added] = totals.families_.try_emplace(name);
    if (added) {
      at->second.help = f.help;
      at->second.type = f.type;
    }
    // The sum lands in totals first and is then copied back: 3 here and 5 in totals leave 8 in
    // both. A second call on the same object would add that 8 again, so an interval's text goes
    // through once.
    for (auto& [labels_text, value] : f.samples) value = at->second.samples[labels_text] += value;
  }
}

std::string exposition_text::text() const {
  std::string out;
  for (const auto& [name, f] : families_) {
    out += "# HELP " + name + " " + f.help + "\n";
    out += "# TYPE " + name + (f.type == family_type::counter ? " counter\n" : " gauge\n");
    for (const auto& [labels_text, value] : f.samples) out += name + labels_text + " " + number(value) + "\n";
  }
  return out;
}

}  // namespace support
