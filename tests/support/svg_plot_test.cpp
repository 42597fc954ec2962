/*
 * Checks the SVG pictures built from a page header and a list of heatmap, bar and line panels.
 * Small helpers such as text escaping, colours and ticks are tested directly. Most panel tests go
 * through draw, which writes the page to a temporary file, parses it with pugixml and renders it.
 * Elements are then found by their tooltip, and their attributes tell where to look in the
 * rendered image, so structure and visible colour are checked together.
 */
#include "support/svg_plot.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "harness/svg_render.h"
#include "harness/test_files.h"

namespace svg = support::svg;

namespace {

// Stands for a missing value. NaN is unequal even to itself, so the tests look for its text or
// colour and do not compare the number.
constexpr double none = std::numeric_limits<double>::quiet_NaN();

// The element whose <title> reads exactly `title`, found in the parsed picture.
pugi::xml_node element_titled(const pugi::xml_document& doc, const std::string& title) {
  // The parser has already undone the escaping, so titles are given as plain text, such as "cpu
  // <2>". The first match in document order wins; with no match the empty node returned below
  // converts to false, which the callers' assertions rely on.
  for (auto t : doc.select_nodes("//title"))
    if (t.node().child_value() == title) return t.node().parent();
  return {};
}

// The colour the rendered picture shows inside a rect, at fractions of its width and height
// (a bar's centre line carries its percentile mark, if any).
harness::pixel pixel_in(const harness::png_image& img, const pugi::xml_node& rect, double fx = 0.5, double fy = 0.5) {
  // Attributes are used directly as pixel positions, so this holds only while one SVG unit is one
  // image pixel and the rect has no transform. With x 100, width 40 and fx 0.25 the column is 110.
  double x = rect.attribute("x").as_double() + rect.attribute("width").as_double() * fx;
  double y = rect.attribute("y").as_double() + rect.attribute("height").as_double() * fy;
  return img.at(static_cast<int>(x), static_cast<int>(y));
}

::testing::AssertionResult near_colour(harness::pixel p, svg::rgb want) {
  // Leaves room for rounding in the renderer: a channel may differ by 2, and 3 is a failure.
  // Taking the channels as int keeps the difference signed.
  auto off = [](int a, int b) { return std::abs(a - b) > 2; };
  if (off(p.r, want.r) || off(p.g, want.g) || off(p.b, want.b))
    return ::testing::AssertionFailure() << "pixel " << int(p.r) << "," << int(p.g) << "," << int(p.b) << " is not "
                                         << svg::hex(want);
  return ::testing::AssertionSuccess();
}

// Keeps together what a test reads after drawing. The nodes found are handles into doc, so this
// object must outlive them. It is filled through a reference because gtest's ASSERT macros need a
// function that returns void.
struct drawn {
  harness::temp_dir dir{"kavel_svg_plot"};
  std::string path;
  pugi::xml_document doc;
  harness::rendered_svg render;
};

// Writes the page, parses it and renders it; a failure to do any of it fails the test.
void draw(drawn& d, const svg::page& page, const std::vector<svg::panel>& panels) {
  d.path = d.dir / "picture.svg";
  harness::write_file(d.path, svg::page_text(page, panels));
  // A failed ASSERT leaves only this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE
  // to stop as well and not inspect a half-filled result.
  ASSERT_TRUE(d.doc.load_file(d.path.c_str()));
  d.render = harness::render_svg(d.path);
  ASSERT_TRUE(harness::renders_cleanly(d.render));
}

const svg::page fixture_page{"ipc of 3 CPUs", "kavel_pmustat collect -m ipc -A core -I 100 -count 4", "host-1"};

}  // namespace

// Control characters are spelt out as visible text, an escape as the four characters \x1b, because
// XML 1.0 cannot carry most of them even as character references.
TEST(SvgText, OutsideTextIsRepairedAndEscaped) {
  struct example {
    const char* name;
    std::string in, out;
  };
  const example cases[] = {
      {"plain", "make -j8", "make -j8"},
      {"markup", "a<b>&\"c'", "a&lt;b&gt;&amp;&quot;c&apos;"},
      {"broken UTF-8", "x\xff", "x\xef\xbf\xbd"},
      {"escape sequence", "\x1b[2J", "\\x1b[2J"},
      {"line end", "a\nb", "a\\nb"},
      {"valid UTF-8 kept", "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(svg::text(c.in), c.out) << c.name;
}

TEST(SvgText, TooltipValuesReadBackExactly) {
  // Compared exactly, not nearly: 1.0 / 3 comes back the same only if the text has enough digits.
  for (double v : {0.1, 1.0 / 3, 123456789.125, 1e-7, 2.0, -0.5}) EXPECT_EQ(std::stod(svg::value_text(v)), v) << v;
  EXPECT_EQ(svg::value_text(none), "no value");
}

TEST(SvgScale, EndsAndMissingHaveTheirFixedColours) {
  EXPECT_EQ(svg::sequential_colour(0), svg::cold_colour);
  EXPECT_EQ(svg::sequential_colour(1), svg::hot_colour);
  // Positions outside 0 to 1 are clamped to the nearest end, while NaN gets a colour of its own
  // and is not treated as an end.
  EXPECT_EQ(svg::sequential_colour(-3), svg::cold_colour);
  EXPECT_EQ(svg::sequential_colour(7), svg::hot_colour);
  EXPECT_EQ(svg::sequential_colour(none), svg::missing_colour);
  EXPECT_EQ(svg::hex(svg::hot_colour), "#fde725");
  EXPECT_NE(svg::series_colour(0), svg::series_colour(1));
  // Series colours repeat, so the series with index 10 looks like the one with index 0.
  EXPECT_EQ(svg::series_colour(0), svg::series_colour(10));
}

TEST(SvgScale, TicksAreRoundAndCoverTheRange) {
  struct example {
    double lo, hi;
    // Limits the steps, not the ticks: 0 to 10 with at most 5 gives steps of 2 and six ticks. For
    // 0.1 to 0.45 the step is 0.1 and the last tick is 0.4, as ticks stay inside the range.
    int most;
    std::vector<double> ticks;
  };
  const example cases[] = {
      {0, 10, 5, {0, 2, 4, 6, 8, 10}},
      {0.1, 0.45, 4, {0.1, 0.2, 0.3, 0.4}},
      {3, 3, 5, {3}},
      {-1, 1, 2, {-1, 0, 1}},
  };
  for (const auto& c : cases) {
    auto got = svg::nice_ticks(c.lo, c.hi, c.most);
    ASSERT_EQ(got.size(), c.ticks.size()) << c.lo << ".." << c.hi;
    // Nearly equal is enough, since adding up or multiplying steps such as 0.1 is not exact in
    // binary.
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.ticks[i], 1e-9) << c.lo << ".." << c.hi;
  }
}

// Noise is rounded away before the unit is chosen: 0.1 + 0.2 shows as 0.3, and 999999600000 would
// round to 1000G, so it becomes 1T.
TEST(SvgScale, TickValuesReadWithoutExponents) {
  const std::pair<double, const char*> cases[] = {
      {0, "0"},
      {1e-13, "0"},
      {0.3, "0.3"},
      {0.1 + 0.2, "0.3"},
      {250, "250"},
      {999999, "999999"},
      {1e6, "1M"},
      {2.5e6, "2.5M"},
      {1e7, "10M"},
      {-4e7, "-40M"},
      {5e9, "5G"},
      {3e12, "3T"},
      // The unit follows the value as shown: just below a step it rounds up to it.
      {999999.5, "1M"},
      {999999600000, "1T"},
      {1e18, "1E"},
  };
  for (const auto& [value, shown] : cases) EXPECT_EQ(svg::tick_text(value), shown) << value;
}

TEST(SvgHeatmap, HotAndColdCellsShowTheScaleEndsWithExactTooltips) {
  // Three CPUs over four intervals: one hot cell, one cold cell, one missing value.
  const std::vector<double> values{
      0.5, 1.25, 2.0,  1.5,   // cpu 0
      1.0, 1.75, 9.75, 2.5,   // cpu 1
      2.0, none, 1.0,  1.125  // cpu 2
  };
  svg::heatmap h;
  h.title = "ipc";
  h.x = {0.1, 0.2, 0.3, 0.4};
  h.rows = {"cpu 0", "cpu 1", "cpu <2>"};
  // Captures the values by reference, so they must live until the page text has been built. Row 1,
  // column 2 reads index 1 * 4 + 2 = 6, the hot 9.75.
  h.value = [&](size_t r, size_t c) { return values[r * 4 + c]; };
  drawn d;
  ASSERT_NO_FATAL_FAILURE(draw(d, fixture_page, {h}));
  auto hot = element_titled(d.doc, "cpu 1 at 0.3 s: 9.75");
  auto cold = element_titled(d.doc, "cpu 0 at 0.1 s: 0.5");
  auto missing = element_titled(d.doc, "cpu <2> at 0.2 s: no value");
  ASSERT_TRUE(hot && cold && missing);
  EXPECT_TRUE(near_colour(pixel_in(d.render.image, hot), svg::hot_colour));
  EXPECT_TRUE(near_colour(pixel_in(d.render.image, cold), svg::cold_colour));
  EXPECT_TRUE(near_colour(pixel_in(d.render.image, missing), svg::missing_colour));
  // Every cell has its tooltip.
  EXPECT_EQ(d.doc.select_nodes("//rect[title]").size(), values.size());
}

TEST(SvgHeatmap, BeyondTheCellBudgetNeighbouringIntervalsShareACellListingEachValue) {
  // Two rows of five intervals on a page of at most six cells: pairs of intervals, the last
  // one alone.
  const std::vector<double> values{1, 2, 3, 4, 5, 10, 20, 30, 40, none};
  svg::heatmap h;
  h.title = "ipc";
  h.x = {1, 2, 3, 4, 5};
  h.rows = {"cpu 0", "cpu 1"};
  h.value = [&](size_t r, size_t c) { return values[r * 5 + c]; };
  pugi::xml_document doc;
  // Ten cells exceed the budget of 6, which leaves three per row; five intervals in pairs make
  // exactly that, 1-2, 3-4 and 5.
  ASSERT_TRUE(doc.load_string(svg::page_text(fixture_page, {{h}}, 6).c_str()));
  EXPECT_EQ(doc.select_nodes("//rect[title]").size(), 6u);
  auto hot = element_titled(doc, "cpu 1 at 3 to 4 s: 30, 40");
  auto cold = element_titled(doc, "cpu 0 at 1 to 2 s: 1, 2");
  ASSERT_TRUE(hot && cold);
  // Nothing is rendered here, so the colour is read from the fill attribute and has to match
  // exactly.
  EXPECT_EQ(hot.attribute("fill").as_string(), svg::hex(svg::hot_colour));
  EXPECT_EQ(cold.attribute("fill").as_string(), svg::hex(svg::cold_colour));
  EXPECT_TRUE(element_titled(doc, "cpu 1 at 5 s: no value"));
  EXPECT_TRUE(element_titled(doc, "cpu 0 at 5 s: 5"));
}

TEST(SvgBars, TallestBarIsHotAndPercentilesAreMarked) {
  svg::bars b;
  b.title = "wake-up delay";
  b.unit = "wake-ups";
  b.x_label = "delay (us)";
  b.categories = {"0-1", "2-3", "4-7", "8-15"};
  b.values = {3, 40, 12, 0};
  // The first number is the zero-based category. The marks fit the values: of 55 wake-ups the
  // middle one lies within the first 3 + 40 = 43, and 99 percent is reached only with the next 12.
  b.marks = {{1, "p50"}, {2, "p99"}};
  drawn d;
  ASSERT_NO_FATAL_FAILURE(draw(d, fixture_page, {b}));
  auto tall = element_titled(d.doc, "2-3: 40");
  auto low = element_titled(d.doc, "4-7: 12");
  ASSERT_TRUE(tall && low);
  // Sampled a quarter of the way across because both bars carry a mark on their centre line.
  EXPECT_TRUE(near_colour(pixel_in(d.render.image, tall, 0.25), svg::hot_colour));
  // The colour scale of bars starts at zero, not at the lowest value, so 12 of 40 sits at 0.3.
  // Heights do too: 40 / 12 is about 3.3, hence the factor of 3 below.
  EXPECT_TRUE(near_colour(pixel_in(d.render.image, low, 0.25), svg::sequential_colour(12.0 / 40)));
  EXPECT_GT(tall.attribute("height").as_double(), 3 * low.attribute("height").as_double());
  std::string all = harness::slurp(d.path);
  EXPECT_NE(all.find(">p50</text>"), std::string::npos);
  EXPECT_NE(all.find(">p99</text>"), std::string::npos);
}

TEST(SvgLines, EveryPointCarriesItsValueAndStacksAddUp) {
  svg::lines plain;
  plain.title = "CPU";
  plain.unit = "%";
  plain.x = {1, 2, 3};
  plain.all = {{"gzip", {10, none, 30.5}}, {"sh", {1, 2, 3}}};
  svg::lines stacked;
  stacked.title = "level 1";
  stacked.unit = "%";
  stacked.x = {1, 2};
  stacked.stacked = true;
  stacked.all = {{"Retired", {40, 50}}, {"Backend Bound", {60, 50}}};
  drawn d;
  ASSERT_NO_FATAL_FAILURE(draw(d, fixture_page, {plain, stacked}));
  EXPECT_TRUE(element_titled(d.doc, "gzip at 3 s: 30.5"));
  // Unlike a heatmap cell, a missing point on a line gets no element at all.
  EXPECT_FALSE(element_titled(d.doc, "gzip at 2 s: no value"));
  EXPECT_TRUE(element_titled(d.doc, "sh at 2 s: 2"));
  // The gap splits gzip's line in two.
  EXPECT_EQ(d.doc.select_nodes("//polyline").size(), 3u);
  // A stacked point sits at the sum, its tooltip has its own share.
  auto top = element_titled(d.doc, "Backend Bound at 1 s: 60");
  auto below = element_titled(d.doc, "Retired at 1 s: 40");
  ASSERT_TRUE(top && below);
  // SVG's y axis points down, so the smaller cy is the higher point: 60 stacked on 40 sits at 100.
  EXPECT_LT(top.attribute("cy").as_double(), below.attribute("cy").as_double());
  EXPECT_EQ(d.doc.select_nodes("//polygon").size(), 2u);
}

TEST(SvgPage, HeaderTextFromOutsideStaysValid) {
  svg::page p{"sched of \"a&b\"", "sh -c 'x\x1b[1m <y>\xfe'", "h\xc3\xb6st"};
  svg::bars b;
  // Has no categories or values, so this also shows that an empty panel still gives a page that
  // parses and renders.
  b.title = "empty";
  drawn d;
  ASSERT_NO_FATAL_FAILURE(draw(d, p, {b}));
  std::string all = harness::slurp(d.path);
  // Searches the raw file because parsing would turn the entities back into plain characters and
  // hide whether they were written.
  EXPECT_NE(all.find("command: sh -c &apos;x\\x1b[1m &lt;y&gt;\xef\xbf\xbd&apos;"), std::string::npos);
  EXPECT_NE(all.find("host: h\xc3\xb6st"), std::string::npos);
}
