#include "kavel_pmustat/interval_pictures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <string>
#include <vector>

namespace {

using pmustat::interval_pictures;
using testing::HasSubstr;

// A tree whose level-1 shares are `retired` and `backend`, the two others 10 each, one level-2
// node under each.
std::vector<pmustat::topdown_section> tree(double retired, double backend) {
  return {{{0, "Retired", retired},
           {1, "Light Operations", 50},
           {0, "Frontend Bound", 10},
           {1, "Fetch Latency", 50},
           {0, "Bad Speculation", 10},
           {1, "Branch Mispredicts", 50},
           {0, "Backend Bound", backend},
           {1, "Memory Bound", 90}}};
}

struct page {
  std::string text;
  pugi::xml_document doc;
  // The bold panel titles, in order.
  std::vector<std::string> titles;
  // The tooltip values of the first panel's points of `share` at time `at`.
  double first_point(const std::string& share, const std::string& at) const {
    for (auto t : doc.select_nodes("//circle/title")) {
      std::string s = t.node().child_value();
      if (s.starts_with(share + " at " + at + " s: ")) return std::stod(s.substr(s.rfind(' ') + 1));
    }
    return -1;
  }
};

void draw(interval_pictures& pictures, page& p) {
  pictures.draw({"t", "c", "h"}, [&](std::string_view piece) { p.text += piece; });
  ASSERT_TRUE(p.doc.load_string(p.text.c_str()));
  for (auto n : p.doc.select_nodes("//text[@font-weight='bold']")) p.titles.push_back(n.node().text().get());
}

}  // namespace

TEST(TopdownPicture, ObjectsWithoutASystemSampleAreAveragedUnderATitleThatSaysSo) {
  interval_pictures pictures(pmustat::collection_mode::system_wide);
  // Eighteen sockets at two times; socket 0 is all retired, the others mostly backend bound.
  for (double time : {1.0, 2.0})
    for (int o = 0; o < 18; ++o)
      pictures.add_tree("socket-S" + std::to_string(o), time, o == 0 ? tree(70, 10) : tree(16, 64));
  page p;
  ASSERT_NO_FATAL_FAILURE(draw(pictures, p));
  ASSERT_GE(p.titles.size(), 2u);
  EXPECT_EQ(p.titles[1],
            "topdown-details: level 1, unweighted mean of the 18 objects' shares (no system-wide sample) (%)");
  // Each object counts alike: (70 + 17 * 16) / 18.
  EXPECT_DOUBLE_EQ(p.first_point("Retired", "1"), (70.0 + 17 * 16) / 18);
  // Sixteen object areas follow; the first panel says how many more there are, and which.
  size_t areas = 0;
  for (const auto& t : p.titles) areas += t.starts_with("topdown-details: level 1, socket-S");
  EXPECT_EQ(areas, interval_pictures::kMaxAreaPanels);
  auto note = p.doc.select_node("//text[title]").node();
  ASSERT_TRUE(note);
  EXPECT_THAT(std::string(note.text().get()), HasSubstr("first 16 of 18 objects; 2 more not drawn as areas"));
  EXPECT_EQ(std::string(note.child_value("title")), "not drawn as areas: socket-S16, socket-S17");
}

TEST(TopdownPicture, TheSystemSampleIsTheSystemsShareAndNoMeanIsDrawn) {
  interval_pictures pictures(pmustat::collection_mode::system_wide);
  for (double time : {1.0, 2.0}) {
    pictures.add_tree("socket-S0", time, tree(70, 10));
    pictures.add_tree("system", time, tree(40, 40));
    pictures.add_tree("socket-S1", time, tree(16, 64));
  }
  page p;
  ASSERT_NO_FATAL_FAILURE(draw(pictures, p));
  ASSERT_GE(p.titles.size(), 4u);
  EXPECT_EQ(p.titles[1], "topdown-details: level 1, system (the run's system-level sample) (%)");
  EXPECT_EQ(p.titles[2], "topdown-details: level 1, socket-S0 (%)");
  EXPECT_EQ(p.titles[3], "topdown-details: level 1, socket-S1 (%)");
  EXPECT_DOUBLE_EQ(p.first_point("Retired", "1"), 40);
  EXPECT_THAT(p.text, testing::Not(HasSubstr("mean")));
  EXPECT_FALSE(p.doc.select_node("//text[title]")) << "nothing is left out";
}
