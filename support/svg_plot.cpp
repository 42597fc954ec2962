/*
 * Builds an SVG page as text from panels of values. draw_page first adds up panel_height over the
 * panels, because the opening svg tag needs the total, then draws each panel at a running top and
 * moves down by that same height. The draw functions gather markup in a string, pass it to the
 * text_out callback and clear it before reuse, so the order of those calls is the paint order and
 * later shapes cover earlier ones. Positions come from the shared layout constants, so measured
 * heights and drawn offsets have to change together. Strings from the caller pass through text()
 * before they reach the markup.
 */
#include "support/svg_plot.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "support/utf8.h"

namespace support::svg {

namespace {

// Nine stops of the sequential scale, cold to hot.
constexpr std::array<rgb, 9> sequential_stops{{
    {0x44, 0x01, 0x54},
    {0x47, 0x2d, 0x7b},
    {0x3b, 0x52, 0x8b},
    {0x2c, 0x72, 0x8e},
    {0x21, 0x91, 0x8c},
    {0x28, 0xae, 0x80},
    {0x5e, 0xc9, 0x62},
    {0xad, 0xdc, 0x30},
    {0xfd, 0xe7, 0x25},
}};

// The number of colours also sets how many dash patterns dash_pattern has room for: kLineStyles /
// 10 gives the four listed there. With 8 colours there would be five slots, the fifth a null
// pointer.
constexpr std::array<rgb, 10> categorical{{
    {0x1f, 0x77, 0xb4},
    {0xff, 0x7f, 0x0e},
    {0x2c, 0xa0, 0x2c},
    {0xd6, 0x27, 0x28},
    {0x94, 0x67, 0xbd},
    {0x8c, 0x56, 0x4b},
    {0xe3, 0x77, 0xc2},
    {0x7f, 0x7f, 0x7f},
    {0xbc, 0xbd, 0x22},
    {0x17, 0xbe, 0xcf},
}};

// Where every panel draws: labels left of the plot, the legend or colour bar right of it.
constexpr double left = 180;
constexpr double plot_width = 900;
constexpr double right = 190;
// 180 + 900 + 190 = 1270 units.
constexpr double page_width = left + plot_width + right;
constexpr double header_height = 72;
constexpr double title_height = 30;
// Holds the tick labels 17 below the plot and the axis label 36 below it.
constexpr double axis_height = 46;
constexpr double gap = 16;
constexpr double chart_height = 240;
constexpr int font = 11;

// Coordinates with two decimals. A NaN would end up in the markup as a word, so callers leave out
// or replace values that are not finite first.
std::string n2(double v) { return fmt::format("{:.2f}", v); }

// The share of the way from lo to hi, not clamped: 15 in 0..10 gives 1.5. NaN marks a value that
// is not finite. The negated comparison sends both an empty range and a NaN bound to the middle,
// and avoids dividing by zero.
double scaled(double v, double lo, double hi) {
  if (!std::isfinite(v)) return std::numeric_limits<double>::quiet_NaN();
  if (!(hi > lo)) return 0.5;
  return (v - lo) / (hi - lo);
}

// `body` and `extra` go into the markup as they are, so outside text must already have been
// through text(); `y` is the baseline of the letters, not their top.
void text_at(std::string& s, double x, double y, std::string_view body, std::string_view anchor = "start",
             int size = font, std::string_view extra = {}) {
  s += fmt::format(R"(<text x="{}" y="{}" font-size="{}" text-anchor="{}"{}{}>{}</text>)", n2(x), n2(y), size, anchor,
                   extra.empty() ? "" : " ", extra, body);
  s += '\n';
}

std::string with_unit(const std::string& label, const std::string& unit) {
  return unit.empty() ? label : label + " (" + unit + ")";
}

// The dash pattern of a line style as an attribute, empty for a solid line.
std::string dash_attribute(size_t style) {
  std::string d = dash_pattern(style);
  // The leading space lets the result follow the previous attribute directly, with nothing left
  // over for a solid line.
  return d.empty() ? std::string() : fmt::format(R"( stroke-dasharray="{}")", d);
}

// The x position of time t on a plot whose first and last times are x0, x1 and whose points
// sit from `from` to `to`.
double x_of(double t, double x0, double x1, double from, double to) {
  // A single time, or equal times, would divide by zero; it sits in the middle instead.
  if (!(x1 > x0)) return (from + to) / 2;
  return from + (t - x0) / (x1 - x0) * (to - from);
}

// Where a plot draws: its left edge, top, width and height.
struct frame {
  double x = left, y = 0, w = plot_width, h = chart_height;
};

// The x axis below a plot: its line, ticks from the times and the label.
void x_axis(std::string& s, const std::vector<double>& x, const frame& f, double from, double to,
            const std::string& label) {
  const double top = f.y + f.h;
  s +=
      fmt::format(R"(<line x1="{}" y1="{}" x2="{}" y2="{}" stroke="#000"/>)", n2(f.x), n2(top), n2(f.x + f.w), n2(top));
  s += '\n';
  // front() and back() need at least one time; without any, only the line and its label are drawn.
  if (!x.empty()) {
    double x0 = x.front(), x1 = x.back();
    // Half-width charts get fewer ticks so that the labels do not collide. With a single time
    // nice_ticks returns just that time, and x_of puts its tick in the middle.
    for (double t : nice_ticks(x0, x1, f.w >= plot_width ? 10 : 5)) {
      double px = x_of(t, x0, x1, from, to);
      s += fmt::format(R"(<line x1="{0}" y1="{1}" x2="{0}" y2="{2}" stroke="#000"/>)", n2(px), n2(top), n2(top + 5));
      s += '\n';
      text_at(s, px, top + 17, tick_text(t), "middle");
    }
  }
  text_at(s, f.x + f.w / 2, top + 36, text(label), "middle");
}

// The y axis left of a value plot from lo (bottom) to hi (top), labelled with the unit.
void y_axis(std::string& s, double lo, double hi, const frame& f, const std::string& label) {
  s += fmt::format(R"(<line x1="{0}" y1="{1}" x2="{0}" y2="{2}" stroke="#000"/>)", n2(f.x), n2(f.y), n2(f.y + f.h));
  s += '\n';
  for (double v : nice_ticks(lo, hi, f.h >= chart_height ? 6 : 4)) {
    // SVG's y grows downwards, so the scaled value is taken off the bottom edge: with a top of
    // 100, a height of 240 and a range of 0..10, the value 2.5 lands at 340 - 60 = 280.
    double py = f.y + f.h - scaled(v, lo, hi) * f.h;
    s += fmt::format(R"(<line x1="{0}" y1="{1}" x2="{2}" y2="{1}" stroke="#000"/>)", n2(f.x - 5), n2(py), n2(f.x));
    // The grid line starts one unit right of the axis so as not to paint over it. Callers draw
    // this axis before their data, which keeps the grid behind bars and lines.
    s +=
        fmt::format(R"(<line x1="{0}" y1="{1}" x2="{2}" y2="{1}" stroke="#eee"/>)", n2(f.x + 1), n2(py), n2(f.x + f.w));
    s += '\n';
    text_at(s, f.x - 8, py + 4, tick_text(v), "end");
  }
  // The label is turned about its own anchor point, so it reads upwards and stays centred on the
  // plot's height.
  const double lx = f.x - 58;
  text_at(s, lx, f.y + f.h / 2, text(label), "middle", font,
          fmt::format(R"x(transform="rotate(-90 {} {})")x", n2(lx), n2(f.y + f.h / 2)));
}

void panel_title(std::string& s, double top, const std::string& title) {
  text_at(s, left, top + 20, text(title), "start", 14, R"(font-weight="bold")");
}

// A legend right of the plot, from `top`; at most as many entries as fit in `height`. Areas
// are keyed by a square of their colour, lines by a piece of line in their style.
void legend(std::string& s, const std::vector<key_entry>& all, double top, double height, bool areas) {
  // Entries are 16 units apart. The floor of 1 keeps `fits - 1` below from wrapping round when the
  // height is very small.
  size_t fits = static_cast<size_t>(std::max(1.0, height / 16));
  // When not all fit, the last place goes to the count of the rest: a height of 240 fits 15, so 20
  // entries show 14 and "+6 more".
  size_t shown = all.size() <= fits ? all.size() : fits - 1;
  double x = left + plot_width + 14;
  for (size_t i = 0; i < shown; ++i) {
    double y = top + 16.0 * static_cast<double>(i);
    const std::string colour = hex(series_colour(all[i].style));
    if (areas) {
      s += fmt::format(R"(<rect x="{}" y="{}" width="10" height="10" fill="{}"/>)", n2(x), n2(y + 2), colour);
      text_at(s, x + 14, y + 11, text(all[i].name));
    } else {
      s += fmt::format(R"(<line x1="{}" y1="{}" x2="{}" y2="{}" stroke="{}" stroke-width="2"{}/>)", n2(x), n2(y + 7),
                       n2(x + 18), n2(y + 7), colour, dash_attribute(all[i].style));
      text_at(s, x + 22, y + 11, text(all[i].name));
    }
  }
  if (shown < all.size())
    text_at(s, x, top + 16.0 * static_cast<double>(shown) + 11, fmt::format("+{} more", all.size() - shown));
}

// Falls back to the position for a missing style, the same rule as plot_lines, so that each entry
// has the colour and dashes of its line.
std::vector<key_entry> key_of(const std::vector<series>& all) {
  std::vector<key_entry> key;
  for (size_t i = 0; i < all.size(); ++i) key.push_back({all[i].name, all[i].style.value_or(i)});
  return key;
}

// The colour bar right of a heatmap or bar chart: cold at the bottom, hot at the top.
void colour_bar(std::string& s, double lo, double hi, double top, double height, const std::string& unit) {
  constexpr int steps = 32;
  double x = left + plot_width + 14;
  double h = height / steps;
  for (int i = 0; i < steps; ++i) {
    // Each slice takes the colour at its own middle, so the lowest is 0.5 / 32 and not exactly 0.
    double t = (i + 0.5) / steps;
    // Slices are stacked from the bottom up, each half a unit taller than its share so that it
    // overlaps its neighbour and no seam shows.
    s += fmt::format(R"(<rect x="{}" y="{}" width="16" height="{}" fill="{}"/>)", n2(x), n2(top + height - h * (i + 1)),
                     n2(h + 0.5), hex(sequential_colour(t)));
  }
  s += '\n';
  // The ends of the scale rounded for reading; the cells' tooltips have the exact values.
  text_at(s, x + 22, top + 10, std::isnan(hi) ? "no value" : tick_text(hi));
  // Both ends are NaN when a heatmap has no finite value: the top then says "no value" and the
  // bottom stays blank.
  text_at(s, x + 22, top + height, std::isnan(lo) ? "" : tick_text(lo));
  if (!unit.empty()) text_at(s, x, top + height + 16, text(unit));
}

double heatmap_row_height(const heatmap& h) {
  if (h.rows.empty()) return 18;
  // Rows share about 480 units within limits of 2 and 18: 20 rows get 18 each, 40 rows get 12, and
  // 300 rows get the minimum of 2, so the plot grows to 600.
  return std::clamp(std::floor(480.0 / static_cast<double>(h.rows.size())), 2.0, 18.0);
}

// Small multiples: two charts to a row, each with its title above and its axis below.
constexpr size_t multiples_per_row = 2;
constexpr double multiples_chart_height = 150;
constexpr double multiples_title_height = 20;
constexpr double multiples_row_height = multiples_title_height + multiples_chart_height + axis_height;
constexpr double note_height = 18;
// A chart's share of the row: from the page's edge to the right end of the plots, each chart
// keeping room for its ticks and unit on its left.
constexpr double multiples_from = 20;
// (180 + 900 - 20) / 2 = 530 per chart; less the room at both sides this leaves a plot 438 wide,
// which is why x_axis chooses the smaller tick count.
constexpr double multiples_cell_width = (left + plot_width - multiples_from) / static_cast<double>(multiples_per_row);
constexpr double multiples_axis_room = 76;
constexpr double multiples_right_room = 16;

// The height a panel takes, without the gap after it. It has to agree with what the draw functions
// use, since draw_page both sizes the page and places the next panel by it.
double panel_height(const panel& p) {
  if (const auto* m = std::get_if<small_multiples>(&p)) {
    // Rounds up, so three charts take two rows; a group without charts still keeps the room of one
    // row.
    const size_t rows = (m->charts.size() + multiples_per_row - 1) / multiples_per_row;
    return title_height + (m->note.empty() ? 0 : note_height) +
           multiples_row_height * static_cast<double>(std::max<size_t>(rows, 1));
  }
  // The plot part is at least 120 high, so that the colour bar has room beside a heatmap of few
  // rows: two rows need only 36.
  if (const auto* h = std::get_if<heatmap>(&p))
    return title_height +
           std::max(heatmap_row_height(*h) * static_cast<double>(std::max<size_t>(h->rows.size(), 1)), 120.0) +
           axis_height;
  // Null for a bar chart, which has no note and otherwise takes the same height as a line chart.
  const auto* l = std::get_if<lines>(&p);
  return title_height + (l && !l->note.empty() ? note_height : 0) + chart_height + axis_height;
}

// `merge` neighbouring columns drawn as one cell (see kMaxCells).
void draw_heatmap(const heatmap& h, double top, const text_out& out, size_t merge) {
  std::string s;
  panel_title(s, top, with_unit(h.title, h.unit));
  const size_t cols = h.x.size(), nrows = h.rows.size();
  // Rounds up, so 10 columns merged by 3 give four cells, the last with a single column.
  const size_t drawn = (cols + merge - 1) / merge;
  const double plot_top = top + title_height;
  const double row_h = heatmap_row_height(h);
  const double cell_w = drawn == 0 ? plot_width : plot_width / static_cast<double>(drawn);
  // The value a drawn cell shows: the column's, or the mean of the values its columns have;
  // with `values`, every exact value listed.
  auto cell_value = [&](size_t r, size_t d, std::string* values) {
    // `last` is inclusive and cut off at the final column, as the last cell may cover fewer than
    // `merge`. `d` below `drawn` implies at least one column, so the subtraction cannot wrap.
    const size_t first = d * merge, last = std::min(first + merge, cols) - 1;
    double sum = 0;
    size_t n = 0;
    for (size_t c = first; c <= last; ++c) {
      double each = h.value(r, c);
      if (values) *values += (c == first ? "" : ", ") + value_text(each);
      // Only finite values count towards the mean: 4, NaN and 6 give 5, not a third of the sum. A
      // cell with none stays NaN and turns grey.
      if (std::isfinite(each)) sum += each, ++n;
    }
    return n ? sum / static_cast<double>(n) : std::numeric_limits<double>::quiet_NaN();
  };
  // The range is taken over the cells as drawn, so after merging the means span the scale, not the
  // single values. NaN marks that no value has been seen yet. This pass asks for no value list,
  // which saves building text that is thrown away.
  double lo = std::numeric_limits<double>::quiet_NaN(), hi = lo;
  for (size_t r = 0; r < nrows; ++r)
    for (size_t d = 0; d < drawn; ++d) {
      double v = cell_value(r, d, nullptr);
      if (!std::isfinite(v)) continue;
      if (std::isnan(lo) || v < lo) lo = v;
      if (std::isnan(hi) || v > hi) hi = v;
    }
  // Row labels where they do not overlap.
  const size_t every = static_cast<size_t>(std::ceil(12.0 / row_h));
  for (size_t r = 0; r < nrows; r += every)
    text_at(s, left - 6, plot_top + row_h * static_cast<double>(r) + row_h / 2 + 4, text(h.rows[r]), "end",
            std::min(font, static_cast<int>(std::max(row_h * every, 8.0))));
  out(s);
  s.clear();
  // Turns off edge smoothing, which would otherwise show faint lines between touching cells.
  s += "<g shape-rendering=\"crispEdges\">\n";
  for (size_t r = 0; r < nrows; ++r) {
    const std::string row_name = text(h.rows[r]);
    const double y = plot_top + row_h * static_cast<double>(r);
    for (size_t d = 0; d < drawn; ++d) {
      const size_t first = d * merge, last = std::min(first + merge, cols) - 1;
      std::string values;
      // The second read of each value, now with the list for the tooltip. A NaN mean passes
      // through scaled unchanged, and sequential_colour turns it into the grey of a missing value.
      const double v = cell_value(r, d, &values);
      const std::string when =
          last > first ? value_text(h.x[first]) + " to " + value_text(h.x[last]) : value_text(h.x[first]);
      s += fmt::format(R"(<rect x="{}" y="{}" width="{}" height="{}" fill="{}"><title>{} at {} s: {}</title></rect>)",
                       n2(left + cell_w * static_cast<double>(d)), n2(y), n2(cell_w), n2(row_h),
                       hex(sequential_colour(scaled(v, lo, hi))), row_name, when, values);
      s += '\n';
    }
    // One row at a time: a large heatmap is never held whole.
    out(s);
    s.clear();
  }
  s += "</g>\n";
  // Taken back from panel_height so that its minimum of 120 counts here too; the bar is thus
  // between 120 and 240 high whatever the number of rows.
  const double plot_h = panel_height(h) - title_height - axis_height;
  colour_bar(s, lo, hi, plot_top, std::min(plot_h, 240.0), h.unit);
  // The first and last times are placed at the middle of the outermost cells, not at the plot's
  // edges. The frame ends 2 units below the last row to keep the axis line off the cells.
  x_axis(s, h.x, frame{left, plot_top, plot_width, row_h * static_cast<double>(nrows) + 2}, left + cell_w / 2,
         left + plot_width - cell_w / 2, h.x_label);
  out(s);
}

void draw_bars(const bars& b, double top, const text_out& out) {
  std::string s;
  panel_title(s, top, b.title);
  const size_t n = b.categories.size();
  const double plot_top = top + title_height;
  // Starts at zero, so bars stand on a zero baseline and negative values do not stretch the scale.
  double hi = 0;
  for (double v : b.values)
    if (std::isfinite(v)) hi = std::max(hi, v);
  // Without a positive value the axis runs from 0 to 1, which keeps the division for the bar
  // heights defined.
  const double ceiling = hi > 0 ? hi : 1;
  y_axis(s, 0, ceiling, frame{left, plot_top, plot_width, chart_height}, b.unit);
  const double slot = n == 0 ? plot_width : plot_width / static_cast<double>(n);
  for (size_t i = 0; i < n; ++i) {
    // `values` may be shorter than `categories`; the bars past its end have no height and a
    // tooltip of "no value".
    double v = i < b.values.size() ? b.values[i] : std::numeric_limits<double>::quiet_NaN();
    // A negative value also draws no height, while its tooltip still gives the number.
    double h = std::isfinite(v) ? std::max(0.0, v) / ceiling * chart_height : 0;
    // The bar fills the middle 80% of its slot, leaving a tenth free at each side.
    s += fmt::format(R"(<rect x="{}" y="{}" width="{}" height="{}" fill="{}"><title>{}: {}</title></rect>)",
                     n2(left + slot * static_cast<double>(i) + slot * 0.1), n2(plot_top + chart_height - h),
                     n2(slot * 0.8), n2(h), hex(sequential_colour(scaled(v, 0, ceiling))), text(b.categories[i]),
                     value_text(v));
    s += '\n';
  }
  for (const auto& m : b.marks) {
    // A mark outside the categories has no bar to stand on and is skipped.
    if (m.at >= n) continue;
    double px = left + slot * (static_cast<double>(m.at) + 0.5);
    s += fmt::format(R"(<line x1="{0}" y1="{1}" x2="{0}" y2="{2}" stroke="#d62728" stroke-dasharray="4 3"/>)", n2(px),
                     n2(plot_top), n2(plot_top + chart_height));
    s += '\n';
    text_at(s, px + 3, plot_top + 10, text(m.label), "start", font, R"(fill="#d62728")");
  }
  // Category names where they fit side by side.
  const size_t every = static_cast<size_t>(std::ceil(70.0 / slot));
  const double axis_y = plot_top + chart_height;
  s += fmt::format(R"(<line x1="{0}" y1="{1}" x2="{2}" y2="{1}" stroke="#000"/>)", n2(left), n2(axis_y),
                   n2(left + plot_width));
  s += '\n';
  for (size_t i = 0; i < n; i += every)
    text_at(s, left + slot * (static_cast<double>(i) + 0.5), axis_y + 17, text(b.categories[i]), "middle");
  text_at(s, left + plot_width / 2, axis_y + 36, text(b.x_label), "middle");
  colour_bar(s, 0, hi, plot_top, chart_height, b.unit);
  out(s);
}

// The series of `l` in the frame, with their axes; `s` holds what is not written yet.
void plot_lines(std::string& s, const lines& l, const frame& f, const text_out& out) {
  const size_t n = l.x.size();
  // Stacked: each series drawn on the sum of those before it.
  std::vector<std::vector<double>> base(l.all.size() + 1, std::vector<double>(n, 0));
  // Starting both at zero keeps the zero line on the axis, even when all values are far above it.
  double lo = 0, hi = 0;
  for (size_t i = 0; i < l.all.size(); ++i)
    for (size_t k = 0; k < n; ++k) {
      double v = k < l.all[i].y.size() ? l.all[i].y[k] : std::numeric_limits<double>::quiet_NaN();
      double below = l.stacked ? base[i][k] : 0;
      double here = std::isfinite(v) ? below + v : below;
      base[i + 1][k] = l.stacked ? here : 0;
      if (std::isfinite(v)) {
        lo = std::min(lo, l.stacked ? below : v);
        hi = std::max(hi, l.stacked ? here : v);
      }
    }
  // Only reached when nothing differs from zero; the axis then runs from 0 to 1.
  if (!(hi > lo)) hi = lo + 1;
  y_axis(s, lo, hi, f, l.unit);
  // Insets the points by 6 so that the circles at the first and last times stay clear of the
  // frame.
  const double from = f.x + 6, to = f.x + f.w - 6;
  const double x0 = n ? l.x.front() : 0, x1 = n ? l.x.back() : 0;
  auto px = [&](size_t k) { return x_of(l.x[k], x0, x1, from, to); };
  auto py = [&](double v) { return f.y + f.h - scaled(v, lo, hi) * f.h; };
  // Also writes what the caller had gathered, such as the title, so it comes before the series.
  out(s);
  s.clear();
  for (size_t i = 0; i < l.all.size(); ++i) {
    const size_t style = l.all[i].style.value_or(i);
    const std::string colour = hex(series_colour(style));
    const std::string name = text(l.all[i].name);
    auto y_at = [&](size_t k) { return k < l.all[i].y.size() ? l.all[i].y[k] : std::nan(""); };
    if (l.stacked && n > 0) {
      std::string points;
      // The outline of the area: along the upper edge from left to right, then back along the
      // lower edge, so the polygon closes without crossing itself.
      for (size_t k = 0; k < n; ++k) points += n2(px(k)) + "," + n2(py(base[i + 1][k])) + " ";
      // Tests before decrementing, so the unsigned index runs from n - 1 down to 0 and stops
      // there.
      for (size_t k = n; k-- > 0;) points += n2(px(k)) + "," + n2(py(base[i][k])) + " ";
      s += fmt::format(R"(<polygon points="{}" fill="{}" fill-opacity="0.85" stroke="{}"/>)", points, colour, colour);
      s += '\n';
    } else {
      // A gap (NaN) ends one line and the next value starts another.
      std::string points;
      // Writes the run of points gathered so far, if any. A single value between two gaps makes a
      // line of one point, which shows nothing; the circles drawn afterwards make it visible.
      auto flush = [&] {
        if (points.empty()) return;
        s += fmt::format(R"(<polyline points="{}" fill="none" stroke="{}" stroke-width="1.5"{}/>)", points, colour,
                         dash_attribute(style));
        s += '\n';
        points.clear();
      };
      for (size_t k = 0; k < n; ++k) {
        if (!std::isfinite(y_at(k))) {
          flush();
          continue;
        }
        points += n2(px(k)) + "," + n2(py(y_at(k))) + " ";
      }
      flush();
    }
    for (size_t k = 0; k < n; ++k) {
      double v = y_at(k);
      if (!std::isfinite(v)) continue;
      // In a stack the circle sits on the upper edge while the tooltip gives the series' own
      // value: 3 on top of 2 is drawn at 5 and reads 3.
      double at = l.stacked ? base[i + 1][k] : v;
      s += fmt::format(R"(<circle cx="{}" cy="{}" r="2.5" fill="{}"><title>{} at {} s: {}</title></circle>)", n2(px(k)),
                       n2(py(at)), colour, name, value_text(l.x[k]), value_text(v));
      s += '\n';
    }
    out(s);
    s.clear();
  }
  // Left in `s` for the caller to write or add to.
  x_axis(s, l.x, f, from, to, l.x_label);
}

// A panel's note under its title, its details as its tooltip; the height it takes.
double draw_note(std::string& s, double x, double top, const std::string& note, const std::string& details) {
  if (note.empty()) return 0;
  s += fmt::format(R"(<text x="{}" y="{}" font-size="{}" font-style="italic">{}{}</text>)", n2(x), n2(top + 12), font,
                   text(note), details.empty() ? std::string() : "<title>" + text(details) + "</title>");
  s += '\n';
  // The same amount panel_height adds for a note; the caller moves its plot down by it.
  return note_height;
}

void draw_lines(const lines& l, double top, const text_out& out) {
  std::string s;
  panel_title(s, top, with_unit(l.title, l.unit));
  const double noted = draw_note(s, left, top + title_height, l.note, l.note_details);
  const frame f{left, top + title_height + noted, plot_width, chart_height};
  plot_lines(s, l, f, out);
  legend(s, key_of(l.all), f.y, f.h, l.stacked);
  out(s);
}

void draw_multiples(const small_multiples& m, double top, const text_out& out) {
  std::string s;
  // Title and note over the first chart's plot.
  const double x = multiples_from + multiples_axis_room;
  text_at(s, x, top + 20, text(m.title), "start", 14, R"(font-weight="bold")");
  // The title's and note's markup goes into `s` here, before the first chart's plot_lines writes
  // it out.
  const double charts_top = top + title_height + draw_note(s, x, top + title_height, m.note, m.note_details);
  for (size_t c = 0; c < m.charts.size(); ++c) {
    // Charts fill a row before starting the next: index 3 is the second column of the second row.
    const double cell_x = multiples_from + multiples_cell_width * static_cast<double>(c % multiples_per_row);
    const double cell_y = charts_top + multiples_row_height * static_cast<double>(c / multiples_per_row);
    const frame f{cell_x + multiples_axis_room, cell_y + multiples_title_height,
                  multiples_cell_width - multiples_axis_room - multiples_right_room, multiples_chart_height};
    text_at(s, f.x, cell_y + 14, text(with_unit(m.charts[c].title, m.charts[c].unit)), "start", 12,
            R"(font-weight="bold")");
    plot_lines(s, m.charts[c], f, out);
  }
  const size_t rows = (m.charts.size() + multiples_per_row - 1) / multiples_per_row;
  // The legend may run down beside all the rows: one row leaves 216 - 20 = 196, enough for 12
  // entries.
  legend(s, m.key, charts_top + multiples_title_height,
         multiples_row_height * static_cast<double>(std::max<size_t>(rows, 1)) - multiples_title_height, false);
  out(s);
}

}  // namespace

rgb sequential_colour(double t) {
  // Has to come first: clamping leaves a NaN as it is, and converting that to an index is
  // undefined.
  if (std::isnan(t)) return missing_colour;
  t = std::clamp(t, 0.0, 1.0) * static_cast<double>(sequential_stops.size() - 1);
  // The cap keeps i + 1 inside the table: t = 1 becomes 8, i stays at 7 and f is 1, which gives
  // exactly the last stop. For t = 0.3, 2.4 lies between stops 2 and 3 with f = 0.4, so red goes
  // from 59 towards 44 and ends at 53.
  size_t i = std::min(static_cast<size_t>(t), sequential_stops.size() - 2);
  double f = t - static_cast<double>(i);
  const rgb a = sequential_stops[i], b = sequential_stops[i + 1];
  auto mix = [f](std::uint8_t x, std::uint8_t y) {
    return static_cast<std::uint8_t>(std::lround(static_cast<double>(x) + (static_cast<double>(y) - x) * f));
  };
  return {mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b)};
}

rgb series_colour(size_t i) { return categorical[i % categorical.size()]; }

std::string dash_pattern(size_t style) {
  static constexpr std::array<const char*, kLineStyles / categorical.size()> patterns{"", "7 3", "2 2", "8 3 2 3"};
  // Style 17 gives 17 / 10 = 1, the pattern "7 3", with colour 7; style 40 wraps round to a solid
  // line.
  return patterns[(style / categorical.size()) % patterns.size()];
}

std::string hex(rgb c) { return fmt::format("#{:02x}{:02x}{:02x}", c.r, c.g, c.b); }

std::string text(std::string_view s) {
  // Repair comes before escaping, so whatever shown_text puts in is escaped too. Going byte by
  // byte is fine in UTF-8, where these five characters do not occur inside a longer sequence.
  std::string shown = shown_text(s);
  std::string out;
  out.reserve(shown.size());
  for (char c : shown) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string value_text(double v) {
  if (std::isnan(v)) return "no value";
  return fmt::format("{}", v);
}

std::string tick_text(double v) {
  // Ticks are round numbers; print them without the noise of binary fractions, and large ones
  // with a unit word instead of an exponent a reader has to work out.
  if (std::fabs(v) < 1e-12) return "0";
  // The unit is chosen by the value as shown (six digits), so 999999.5 reads "1M".
  const double shown = std::fabs(std::stod(fmt::format("{:.6g}", v)));
  static constexpr std::pair<double, const char*> units[] = {
      {1e18, "E"}, {1e15, "P"}, {1e12, "T"}, {1e9, "G"}, {1e6, "M"}};
  // Largest unit first, so the first match is the right one. The choice uses the absolute value
  // but the text divides `v` itself, which keeps the sign: -2500000 reads "-2.5M".
  for (const auto& [size, word] : units)
    if (shown >= size * (1 - 5e-7)) return fmt::format("{:.6g}{}", v / size, word);
  return fmt::format("{:.6g}", v);
}

std::vector<double> nice_ticks(double lo, double hi, int most) {
  // Also covers bounds that are not finite and a count below 2, which would leave no usable step.
  if (!std::isfinite(lo) || !std::isfinite(hi) || !(hi > lo) || most < 2) return {lo};
  const double raw = (hi - lo) / most;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  // The fallback when 5 times the power is still below the raw step. For 0..17 with `most` 10, raw
  // is 1.7 and power 1, so the step is 2 and the ticks are 0, 2, up to 16.
  double step = power * 10;
  for (double m : {1.0, 2.0, 5.0})
    if (power * m >= raw) {
      step = power * m;
      break;
    }
  std::vector<double> ticks;
  // Multiplies a whole number by the step instead of adding the step repeatedly, so rounding
  // errors do not build up. The tolerance of a billionth of a step keeps ticks that fall on lo or
  // hi. Both ends count, so 0..10 in steps of 1 gives 11 ticks.
  for (double k = std::ceil(lo / step - 1e-9); k * step <= hi + step * 1e-9; k += 1) ticks.push_back(k * step);
  return ticks;
}

void draw_page(const page& p, std::span<const panel> panels, const text_out& out, size_t max_cells) {
  double height = header_height;
  size_t cells = 0;
  for (const auto& pn : panels) {
    height += panel_height(pn) + gap;
    if (const auto* h = std::get_if<heatmap>(&pn)) cells += h->rows.size() * h->x.size();
  }
  // Rounded up: 1,000,000 cells with a limit of 400,000 merge by 3. A limit of 0 turns merging
  // off.
  const size_t merge = cells > max_cells && max_cells > 0 ? (cells + max_cells - 1) / max_cells : 1;
  std::string s = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"{0}\" height=\"{1}\" "
      "viewBox=\"0 0 {0} {1}\" font-family=\"sans-serif\">\n"
      "<title>{2}</title>\n"
      "<rect x=\"0\" y=\"0\" width=\"{0}\" height=\"{1}\" fill=\"#ffffff\"/>\n",
      n2(page_width), n2(height), text(p.title));
  text_at(s, 12, 24, text(p.title), "start", 16, R"(font-weight="bold")");
  text_at(s, 12, 44, "command: " + text(p.command_line));
  text_at(s, 12, 60, "host: " + text(p.host));
  out(s);
  double top = header_height;
  for (const auto& pn : panels) {
    // A type added to `panel` needs its own branch here and in panel_height, where it would
    // otherwise be measured as a bar or line chart.
    std::visit(
        [&](const auto& spec) {
          using T = std::decay_t<decltype(spec)>;
          if constexpr (std::is_same_v<T, heatmap>)
            draw_heatmap(spec, top, out, merge);
          else if constexpr (std::is_same_v<T, bars>)
            draw_bars(spec, top, out);
          else if constexpr (std::is_same_v<T, small_multiples>)
            draw_multiples(spec, top, out);
          else
            draw_lines(spec, top, out);
        },
        pn);
    top += panel_height(pn) + gap;
  }
  out("</svg>\n");
}

// Collects the pieces in one string, so unlike draw_page with a streaming callback it holds the
// whole picture in memory.
std::string page_text(const page& p, std::span<const panel> panels, size_t max_cells) {
  std::string s;
  draw_page(
      p, panels, [&](std::string_view piece) { s += piece; }, max_cells);
  return s;
}

}  // namespace support::svg
