// Pictures of report values as SVG 1.1 text: heatmaps, bar charts, line charts and stacked
// areas, stacked one under another on a page with a header (title, command line, host). Pure
// functions from values to text; nothing here touches a file.
//
// Colour scales, fixed so that a picture reads the same from run to run:
// - values: a sequential scale from cold (#440154, dark violet) through blue and green to hot
//   (#fde725, yellow), interpolated linearly between nine stops; the panel's smallest finite
//   value is cold and its largest hot (all equal: the middle of the scale). A cell without a
//   value is grey (#d9d9d9).
// - series: ten categorical colours (series_colour), repeated after the tenth; a line's style
//   (dash_pattern) adds a dash pattern to the colour, so that 40 lines are told apart.
//
// Every cell, bar and point carries a <title> (the tooltip a browser shows) with its exact
// value: the shortest decimal text that reads back to the same double. Text from outside (task
// names, command lines, host names) is repaired to valid UTF-8, its control characters written
// as visible escapes (support::shown_text), and escaped for XML.
//
// Large pictures are written in pieces through a text_out, so that a heatmap of 150,000 cells
// is never held whole; the *_text forms return the whole text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace support::svg {

struct rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const rgb&) const = default;
};

inline constexpr rgb cold_colour{0x44, 0x01, 0x54};
inline constexpr rgb hot_colour{0xfd, 0xe7, 0x25};
inline constexpr rgb missing_colour{0xd9, 0xd9, 0xd9};

// The sequential scale at t (0 cold, 1 hot; clamped; NaN gives missing_colour).
rgb sequential_colour(double t);
// The categorical colour of series i.
rgb series_colour(size_t i);
// "#rrggbb".
std::string hex(rgb c);

// The styles of lines: style s has colour series_colour(s) and dash pattern s / 10 (solid,
// dashed, dotted, dash-dot), repeated after kLineStyles.
inline constexpr size_t kLineStyles = 40;
// The stroke-dasharray of style s; empty for a solid line.
std::string dash_pattern(size_t style);

// Outside text made safe for an SVG text node or attribute (see above).
std::string text(std::string_view s);
// The exact value of a tooltip: the shortest decimal text that reads back to v; "no value"
// for NaN.
std::string value_text(double v);
// A tick value as an axis shows it: up to six significant digits, from a million on with a
// unit word (2.5M, 10G, 3T, 4P, 1E), "0" for zero.
std::string tick_text(double v);
// At most about `most` round tick values (1, 2 or 5 times a power of ten) from lo to hi,
// inclusive; lo alone when lo >= hi.
std::vector<double> nice_ticks(double lo, double hi, int most);

using text_out = std::function<void(std::string_view)>;

// The page's header lines.
struct page {
  std::string title;
  std::string command_line;
  std::string host;
};

// One value per row and column, colour by value. `value(row, column)` is read twice per cell
// (for the range, then to draw), NaN where there is no value, so the values stay wherever the
// caller keeps them.
struct heatmap {
  std::string title;
  std::string unit;
  std::string x_label = "time (s)";
  std::vector<double> x;  // column times, ascending
  std::vector<std::string> rows;
  std::function<double(size_t row, size_t column)> value;
};

// A dashed line over the bar at `at`, labelled (a percentile).
struct bar_mark {
  size_t at = 0;
  std::string label;
};

// One bar per category, coloured by its height on the sequential scale (the tallest is hot).
struct bars {
  std::string title;
  std::string unit;     // of the values (y axis)
  std::string x_label;  // of the categories
  std::vector<std::string> categories;
  std::vector<double> values;
  std::vector<bar_mark> marks;
};

struct series {
  std::string name;
  std::vector<double> y;  // one per x; NaN breaks the line
  // Its line style (see kLineStyles); by default its position among the panel's series. A
  // caller that draws one thing in several panels gives it the same style in each.
  std::optional<size_t> style = std::nullopt;
};

// Series over time, one colour each; `stacked` draws them as areas on top of one another.
// `note`, when there is one, is a line under the title whose tooltip is `note_details`; as a
// chart of small_multiples it is not drawn.
struct lines {
  std::string title;
  std::string unit;
  std::string x_label = "time (s)";
  std::vector<double> x;
  std::vector<series> all;
  bool stacked = false;
  std::string note;
  std::string note_details;
};

// A line of a legend: a name and the style of its line.
struct key_entry {
  std::string name;
  size_t style = 0;
};

// Line charts of one group over the same times, drawn side by side two to a row, each with its
// own title, unit and y axis, under one title and one legend (`key`, matched to the charts'
// series by style). `note`, when there is one, is a line under the title whose tooltip is
// `note_details` (such as what the charts leave out, and which).
struct small_multiples {
  std::string title;
  std::string note;
  std::string note_details;
  std::vector<lines> charts;
  std::vector<key_entry> key;
};

using panel = std::variant<heatmap, bars, lines, small_multiples>;

// The heatmap cells a page draws at most. An SVG renderer loads a bounded number of elements
// (librsvg refuses more than a million), and a cell is two (its rect and its tooltip). Beyond
// it, every heatmap of the page draws each run of `merge` neighbouring columns as one cell
// (merge the smallest whole number that fits), coloured by the mean of their values, its
// tooltip naming the first and last time and listing every exact value.
inline constexpr size_t kMaxCells = 400'000;

// The page: header, then each panel under the one before, all as wide as the widest.
void draw_page(const page& p, std::span<const panel> panels, const text_out& out, size_t max_cells = kMaxCells);
std::string page_text(const page& p, std::span<const panel> panels, size_t max_cells = kMaxCells);

}  // namespace support::svg
