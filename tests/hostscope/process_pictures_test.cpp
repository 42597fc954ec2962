#include "kavel_hostscope/process_pictures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "harness/svg_render.h"
#include "harness/test_files.h"
#include "kavel_hostscope/lib_process.h"

namespace {

using testing::HasSubstr;

const std::vector<std::string>& header_of(const std::string& kind) {
  for (const auto& k : process_report_kinds())
    if (k.name == kind) return k.header;
  throw std::logic_error("no kind " + kind);
}

// A cpu row: %usr, %system and %CPU as given, the other columns 0.
std::vector<std::string> cpu_row(const std::string& time, int pid, const std::string& command, double usr,
                                 double system) {
  return {time,
          "0",
          std::to_string(pid),
          std::to_string(usr),
          std::to_string(system),
          "0.00",
          "0.00",
          std::to_string(usr + system) + "%",
          "1",
          command};
}

std::vector<std::string> mem_row(const std::string& time, int pid, const std::string& command, const std::string& rss) {
  return {time, "0", std::to_string(pid), "1.00", "0.00", "10000", rss, "0.50", command};
}

// How each process's points and lines look wherever they are drawn: the fill of its points and
// the dash pattern of the line drawn just before them, in document order.
std::map<std::string, std::set<std::string>> looks_of(const pugi::xml_document& doc) {
  std::map<std::string, std::set<std::string>> looks;
  std::string dash = "?";
  for (pugi::xml_node e : doc.document_element().children()) {
    const std::string name = e.name();
    if (name != "polyline" && name != "circle") continue;
    if (name == "polyline") {
      dash = e.attribute("stroke-dasharray").as_string();
      continue;
    }
    std::string title = e.child_value("title");
    std::string process = title.substr(0, title.find(" at "));
    looks[process].insert(std::string(e.attribute("fill").as_string()) + " dash '" + dash + "'");
  }
  return looks;
}

// The texts of the page, in document order.
std::vector<std::string> texts_of(const pugi::xml_document& doc) {
  std::vector<std::string> all;
  for (auto n : doc.select_nodes("//text")) all.push_back(n.node().text().get());
  return all;
}

}  // namespace

TEST(ProcessPicture, EachProcessKeepsOneLookInEveryChartAndTheLeftOutAreNamed) {
  process_pictures pictures;
  // Twelve processes: pid 100 + i. By %CPU, 111 is busiest and 100, 101 the least busy (left
  // out); by %usr alone the order differs, and in memory 100 has the largest RSS.
  for (const char* time : {"10:00:00", "10:00:01", "10:00:02"}) {
    for (int i = 0; i < 12; ++i)
      pictures.add_row("cpu", header_of("cpu"), cpu_row(time, 100 + i, "w" + std::to_string(i), 12 - i, 3 * i));
    pictures.add_row("mem", header_of("mem"), mem_row(time, 100, "w0", "2.0G"));
    pictures.add_row("mem", header_of("mem"), mem_row(time, 105, "w5", "3000"));
  }
  harness::temp_dir dir("kavel_process_picture");
  const std::string path = dir / "process.svg";
  harness::write_file(path, pictures.draw({"kavel_hostscope process", "kavel_hostscope process -cpu -mem", "h"}));
  auto render = harness::render_svg(path);
  ASSERT_TRUE(harness::renders_cleanly(render));
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file(path.c_str()));

  auto looks = looks_of(doc);
  // Ten processes of the CPU panel and the one more of the memory panel.
  EXPECT_EQ(looks.size(), 11u);
  std::set<std::string> all_looks;
  for (const auto& [process, seen] : looks) {
    EXPECT_EQ(seen.size(), 1u) << process << " is drawn in " << seen.size() << " looks";
    all_looks.insert(*seen.begin());
  }
  EXPECT_EQ(all_looks.size(), looks.size()) << "two processes share a look";
  EXPECT_TRUE(looks.contains("100 w0")) << "the largest memory user is drawn";
  EXPECT_TRUE(looks.contains("111 w11"));
  EXPECT_FALSE(looks.contains("101 w1"));

  // The value reaches the tooltip in the column's unit: 2.0G of RSS is 2097152 KiB.
  bool rss_point = false;
  for (auto t : doc.select_nodes("//circle/title"))
    rss_point |= std::string(t.node().child_value()) == "100 w0 at 1 s: 2097152";
  EXPECT_TRUE(rss_point);

  auto texts = texts_of(doc);
  // One panel per kind, a chart per column with its unit, the unit on the y axis too.
  for (const char* want : {"CPU %", "memory", "%usr (%)", "%CPU (%)", "minflt/s (faults/s)", "RSS (KiB)", "%MEM (%)"})
    EXPECT_THAT(texts, testing::Contains(want)) << want;
  EXPECT_THAT(texts, testing::Contains("KiB"));
  EXPECT_THAT(texts, testing::Not(testing::Contains("CPU (%)"))) << "the CPU number is no measure";

  // The CPU panel says how many it leaves out and names them in the note's tooltip.
  auto note = doc.select_node("//text[title]").node();
  ASSERT_TRUE(note);
  EXPECT_THAT(std::string(note.text().get()), HasSubstr("2 more processes not drawn"));
  EXPECT_EQ(std::string(note.child_value("title")), "not drawn: 101 w1, 100 w0");
  EXPECT_EQ(doc.select_nodes("//text[title]").size(), 1u) << "the memory panel draws every process";
}

TEST(ProcessPicture, MoreProcessesThanColoursAreToldApartByTheirDashes) {
  process_pictures pictures;
  // Ten processes in CPU and ten others in memory: twenty looks, beyond the ten colours.
  for (const char* time : {"10:00:00", "10:00:01"}) {
    for (int i = 0; i < 10; ++i) pictures.add_row("cpu", header_of("cpu"), cpu_row(time, 200 + i, "c", 10, 0));
    for (int i = 0; i < 10; ++i)
      pictures.add_row("mem", header_of("mem"), mem_row(time, 300 + i, "m", std::to_string(1000 + i)));
  }
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(pictures.draw({"t", "c", "h"}).c_str()));
  auto looks = looks_of(doc);
  EXPECT_EQ(looks.size(), 20u);
  std::set<std::string> distinct;
  for (const auto& [process, seen] : looks) distinct.insert(seen.begin(), seen.end());
  EXPECT_EQ(distinct.size(), 20u);
  // The first ten met are solid, the next ten dashed.
  EXPECT_EQ(*looks["200 c"].begin(), support::svg::hex(support::svg::series_colour(0)) + " dash ''");
  EXPECT_EQ(*looks["300 m"].begin(),
            support::svg::hex(support::svg::series_colour(0)) + " dash '" + support::svg::dash_pattern(10) + "'");
}
