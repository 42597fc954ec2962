// The two flame-graph scripts: folded samples -> one line per stack -> SVG.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tool_run.h"

namespace {

using tool_test::run_tool;

// dist_tool only joins strings and does not look for the file, so a missing script shows up in the
// runs below and not here.
const std::string kCollapse = tool_test::dist_tool("third_party/stackcollapse.pl");
const std::string kRender = tool_test::dist_tool("third_party/flamegraph.pl");

// Samples as the off-CPU folding step writes them: frames leaf first, the task name as the
// outermost frame, the period in ms, an empty line. The fourth record is the repeated end line
// of the record before it (task name and period only).
const std::string kFoldedSamples =
    "schedule\n"
    "do_nanosleep\n"
    "sleep\n"
    "12\n"
    "\n"
    "schedule\n"
    "futex_wait\n"
    "java\n"
    "5\n"
    "\n"
    "schedule\n"
    "do_nanosleep\n"
    "sleep\n"
    "3\n"
    "\n"
    "sleep\n"
    "3\n"
    "\n"
    "\n"
    "  io_schedule \n"
    "operator;delete\n"
    "kworker/0:1\n"
    "2\n";  // no final empty line

// Records one and three are the same stack, so their 12 and 3 ms become one line of 15. The
// repeated end line has a task name but no further frame and stays a stack of its own, "sleep 3".
// The last record shows three more rules: it counts without a closing empty line, blanks around a
// frame are dropped, and a ";" inside a name becomes ":" because ";" separates frames in the
// output.
TEST(StackCollapse, SumsEqualStacksRootFirstInStackOrder) {
  auto r = run_tool({{kCollapse}, "", kFoldedSamples});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output,
            "java;futex_wait;schedule 5\n"
            "kworker/0:1;operator:delete;io_schedule 2\n"
            "sleep 3\n"
            "sleep;do_nanosleep;schedule 15\n");
}

// The two inputs swap the counts 1 and 4 of the same stack, so the sum must be 5 whichever record
// comes first.
TEST(StackCollapse, OutputDoesNotDependOnRecordOrder) {
  const std::string forward = "a\nroot\n1\n\nb\nroot\n2\n\na\nroot\n4\n\n";
  const std::string backward = "a\nroot\n4\n\nb\nroot\n2\n\na\nroot\n1\n\n";
  auto first = run_tool({{kCollapse}, "", forward});
  auto second = run_tool({{kCollapse}, "", backward});
  EXPECT_EQ(first.output, "root;a 5\nroot;b 2\n");
  EXPECT_EQ(first.output, second.output);
}

// Three records are bad in different ways: "no_count" ends in a task name where the count belongs,
// "9" has no frames, and 1.5 is not whole. The script runs twice because the first run drops
// standard error to compare the kept stacks exactly, while the second merges it to find the
// warning.
TEST(StackCollapse, SkipsMalformedRecordsWithOneWarning) {
  const std::string input = "f\ntask\n7\n\nno_count\ntask\n\n9\n\ng\ntask\n1.5\n\n";
  auto kept = run_tool({{kCollapse}, "", input, true});
  EXPECT_EQ(kept.status, 0);
  EXPECT_EQ(kept.output, "task;f 7\n") << "a record without a whole count or without frames is skipped";
  auto merged = run_tool({{kCollapse}, "", input});
  EXPECT_NE(merged.output.find("skipped 3 malformed record(s)"), std::string::npos) << merged.output;
}

TEST(StackCollapse, EmptyInputGivesEmptyOutput) {
  auto r = run_tool({{kCollapse}, "", ""});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "");
}

struct frame_box {
  std::string title;
  double x, y, width;
  std::string fill;
};

// Every frame group of the drawing, keyed by its hover title.
std::map<std::string, frame_box> frames_of(const pugi::xml_document& doc) {
  std::map<std::string, frame_box> frames;
  // This takes any group at any depth. One without a title would enter the map under an empty name
  // and upset the size checks of the tests.
  for (auto g : doc.select_nodes("//g")) {
    auto node = g.node();
    auto rect = node.child("rect");
    frame_box f{node.child_value("title"), rect.attribute("x").as_double(), rect.attribute("y").as_double(),
                rect.attribute("width").as_double(), rect.attribute("fill").value()};
    // emplace keeps the first box of a title, so two frames with equal name and count would be
    // counted once. The stacks in these tests are chosen so that titles differ.
    frames.emplace(f.title, f);
  }
  return frames;
}

TEST(FlameGraph, DrawsWellFormedSvgWithSizedTitledFrames) {
  // The counts add up to 27, and sleep holds 15 + 4 + 3 = 22 of them, the last 3 being time of its
  // own without a callee. The quoted name has characters that XML must escape; the parser turns
  // them back, so the expected title below is written plainly.
  const std::string stacks =
      "java;futex_wait;schedule 5\n"
      "sleep;do_nanosleep;schedule 15\n"
      "sleep;<&\"quoted\">;schedule 4\n"
      "sleep 3\n";
  // Standard error is dropped because a warning mixed into the output would no longer parse as
  // XML.
  auto r = run_tool({{kRender, "--countname=ms", "--title=Off-CPU Time Flame Graph", "--colors=io"}, "", stacks, true});
  ASSERT_EQ(r.status, 0);

  pugi::xml_document doc;
  auto parsed = doc.load_string(r.output.c_str());
  ASSERT_TRUE(parsed) << parsed.description() << "\n" << r.output;
  auto svg = doc.child("svg");
  ASSERT_TRUE(svg);
  EXPECT_STREQ(svg.attribute("xmlns").value(), "http://www.w3.org/2000/svg");
  EXPECT_TRUE(doc.select_node("//text[.='Off-CPU Time Flame Graph']")) << "heading";

  auto frames = frames_of(doc);
  // Total 27 ms: every frame carries its own name, its summed count and its share.
  const std::vector<std::string> expected = {
      "all (27 ms, 100.00%)",     "java (5 ms, 18.52%)",          "futex_wait (5 ms, 18.52%)",
      "schedule (5 ms, 18.52%)",  "sleep (22 ms, 81.48%)",        "do_nanosleep (15 ms, 55.56%)",
      "schedule (15 ms, 55.56%)", "<&\"quoted\"> (4 ms, 14.81%)", "schedule (4 ms, 14.81%)",
  };
  for (const auto& title : expected) EXPECT_TRUE(frames.count(title)) << title << "\n" << r.output;
  // The size check catches surplus frames. It also needs the three schedule frames kept apart by
  // caller, with 5, 15 and 4 ms.
  EXPECT_EQ(frames.size(), expected.size()) << r.output;

  // Widths follow the shares; callees stand on their caller's box, inside its span.
  const auto& all = frames.at("all (27 ms, 100.00%)");
  const auto& sleep = frames.at("sleep (22 ms, 81.48%)");
  const auto& nanosleep = frames.at("do_nanosleep (15 ms, 55.56%)");
  EXPECT_NEAR(sleep.width / all.width, 22.0 / 27.0, 0.001);
  EXPECT_NEAR(nanosleep.width / all.width, 15.0 / 27.0, 0.001);
  // In SVG y grows downwards, so a callee drawn above its caller has the smaller y.
  EXPECT_LT(sleep.y, all.y);
  EXPECT_LT(nanosleep.y, sleep.y);
  EXPECT_GE(nanosleep.x, sleep.x);
  EXPECT_LE(nanosleep.x + nanosleep.width, sleep.x + sleep.width + 0.01);
  // The io palette draws in blue.
  int red = 0, green = 0, blue = 0;
  ASSERT_EQ(std::sscanf(nanosleep.fill.c_str(), "rgb(%d,%d,%d)", &red, &green, &blue), 3) << nanosleep.fill;
  EXPECT_GT(blue, red);
}

// At a width of 200, tiny's share of 1 in 100001 comes to about 0.002, far below the minimum of 1.
// The share of big is just under the whole and rounds to 100.00%.
TEST(FlameGraph, LeavesOutFramesNarrowerThanTheMinimumWidth) {
  auto r = run_tool({{kRender, "--width=200", "--minwidth=1"}, "", "big 100000\ntiny 1\n", true});
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(r.output.c_str())) << r.output;
  auto frames = frames_of(doc);
  EXPECT_TRUE(frames.count("big (100000 samples, 100.00%)"));
  EXPECT_EQ(frames.size(), 2u) << "only all and big are wide enough:\n" << r.output;
}

TEST(FlameGraph, EmptyInputStillGivesAViewableDocument) {
  auto r = run_tool({{kRender, "--title=Nothing"}, "", "", true});
  EXPECT_EQ(r.status, 0);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(r.output.c_str())) << r.output;
  EXPECT_TRUE(doc.select_node("//text[.='No stack counts found']"));
  // Without counts not even the "all" frame is drawn.
  EXPECT_FALSE(doc.select_node("//g"));
}

TEST(FlameGraph, RefusesUnknownOptionsInOneLine) {
  // The cases are a misspelt option name, a known option with an unknown palette, a width that is
  // no number, and an unknown short option.
  const std::vector<std::vector<std::string>> cases = {
      {kRender, "--colours=io"}, {kRender, "--colors=purple"}, {kRender, "--width=wide"}, {kRender, "-x"}};
  for (const auto& argv : cases) {
    SCOPED_TRACE(argv[1]);
    auto r = run_tool({argv, "", "a 1\n"});
    EXPECT_EQ(r.status, 2);
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(r.output.rfind("flamegraph.pl: ", 0), 0u) << r.output;
    EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
  }
}

TEST(FlameGraph, CollapsedSamplesRenderEndToEnd) {
  auto folded = run_tool({{kCollapse}, "", kFoldedSamples, true});
  auto r = run_tool({{kRender, "--countname=ms", "--title=t", "--colors=io"}, "", folded.output, true});
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(r.output.c_str())) << r.output;
  auto frames = frames_of(doc);
  // The total is 12 + 5 + 3 + 3 + 2 = 25 ms. Of these sleep has 12 + 3 + 3 = 18, the repeated end
  // line included, which makes 72%.
  EXPECT_TRUE(frames.count("all (25 ms, 100.00%)"));
  EXPECT_TRUE(frames.count("sleep (18 ms, 72.00%)"));
  EXPECT_TRUE(frames.count("operator:delete (2 ms, 8.00%)"));
}

}  // namespace
