#include "kavel_pmustat/interval_pictures.h"

#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "support/strings.h"

namespace pmustat {

namespace svg = support::svg;

namespace {

constexpr double none = std::numeric_limits<double>::quiet_NaN();
constexpr std::string_view topdown_name = "topdown-details";
// The object of a system-level sample, as the report names it.
constexpr std::string_view system_label = "system";

// A column's name and the unit it ends with in parentheses: "cpu-freq(GHz)" is "cpu-freq" in
// GHz; a name without one ("IPC", a count) has no unit.
std::pair<std::string, std::string> name_and_unit(const std::string& column) {
  const size_t open = column.rfind('(');
  if (column.empty() || column.back() != ')' || open == std::string::npos || open == 0 || open + 2 >= column.size())
    return {column, ""};
  return {column.substr(0, open), column.substr(open + 1, column.size() - open - 2)};
}

}  // namespace

// The values of one metric: per object, `width` values per interval.
struct interval_pictures::grid {
  std::string name;
  size_t width = 0;
  std::vector<std::string> columns;  // a name per value
  std::vector<std::string> objects;
  std::unordered_map<std::string, size_t> index;
  std::vector<double> times;
  std::vector<std::ptrdiff_t> last_interval;  // per object, the interval of its last values
  std::vector<std::vector<double>> cells;     // per object: interval * width + k
  // Tree only: per kept node its level (0 or 1) and whether it is a percentage.
  std::vector<int> levels;
  std::vector<bool> percent;

  // The `width` values of the object at `time`, NaN until set; a new interval where the object
  // has values in the current one already, or the time differs.
  double* slot(std::string_view label, double time) {
    auto found = index.find(std::string(label));
    size_t obj;
    if (found == index.end()) {
      obj = objects.size();
      objects.emplace_back(label);
      index.emplace(objects.back(), obj);
      last_interval.push_back(-1);
      cells.emplace_back();
    } else {
      obj = found->second;
    }
    const auto current = static_cast<std::ptrdiff_t>(times.size()) - 1;
    if (current < 0 || last_interval[obj] == current || times.back() != time) times.push_back(time);
    const auto interval = static_cast<std::ptrdiff_t>(times.size()) - 1;
    last_interval[obj] = interval;
    auto& c = cells[obj];
    c.resize(static_cast<size_t>(interval + 1) * width, none);
    return &c[static_cast<size_t>(interval) * width];
  }

  double at(size_t obj, size_t interval, size_t k) const {
    const auto& c = cells[obj];
    size_t i = interval * width + k;
    return i < c.size() ? c[i] : none;
  }
};

interval_pictures::interval_pictures(collection_mode mode) : mode_(mode) {}
interval_pictures::~interval_pictures() = default;

interval_pictures::grid& interval_pictures::grid_of(std::string_view name, size_t width,
                                                    std::vector<std::string> columns) {
  for (auto& g : grids_)
    if (g->name == name) return *g;
  auto g = std::make_unique<grid>();
  g->name = name;
  g->width = width;
  g->columns = std::move(columns);
  grids_.push_back(std::move(g));
  return *grids_.back();
}

void interval_pictures::add_row(const metric_def& metric, const metric_row& row, std::string_view label, double time) {
  const auto& header = metric_header(metric, mode_);
  const size_t lead = leading_columns(mode_);
  if (header.size() <= lead) return;
  std::lock_guard lock(mutex_);
  grid& g = grid_of(metric.name, header.size() - lead, {header.begin() + lead, header.end()});
  double* values = g.slot(label, time);
  for (size_t k = 0; k < g.width && lead + k < row.size(); ++k)
    values[k] = support::is_text(row[lead + k]) ? none : support::as_double(row[lead + k]);
}

void interval_pictures::row(const reader_setup&, const report_row& row) {
  add_row(row.metric, row.row, row.object, row.time);
}

void interval_pictures::tree(const reader_setup&, const report_tree& tree) {
  add_tree(tree.object, tree.time, tree.tree);
}

void interval_pictures::add_tree(std::string_view label, double time, const std::vector<topdown_section>& tree) {
  std::vector<const topdown_node*> kept;
  for (const auto& section : tree)
    for (const auto& node : section)
      if (node.level <= 1) kept.push_back(&node);
  std::lock_guard lock(mutex_);
  grid* g = nullptr;
  for (auto& each : grids_)
    if (each->name == topdown_name) g = each.get();
  if (!g) {
    std::vector<std::string> names;
    for (const auto* n : kept) names.emplace_back(n->label);
    g = &grid_of(topdown_name, kept.size(), std::move(names));
    for (const auto* n : kept) {
      g->levels.push_back(n->level);
      g->percent.push_back(n->is_percent);
    }
  }
  double* values = g->slot(label, time);
  for (size_t k = 0; k < g->width && k < kept.size(); ++k) values[k] = kept[k]->value;
}

void interval_pictures::draw(const svg::page& page, const svg::text_out& out) const {
  std::lock_guard lock(mutex_);
  std::vector<svg::panel> panels;
  for (const auto& gp : grids_) {
    const grid& g = *gp;
    const size_t n_obj = g.objects.size(), n_int = g.times.size();
    // A heatmap of value k, or with one interval its bars.
    auto value_panel = [&](const std::string& title, const std::string& unit, auto value_of) {
      if (n_int > 1) {
        svg::heatmap h;
        h.title = title;
        h.unit = unit;
        h.x = g.times;
        h.rows = g.objects;
        h.value = value_of;
        panels.emplace_back(std::move(h));
      } else {
        svg::bars b;
        b.title = title;
        b.unit = unit;
        b.x_label = "aggregate object";
        b.categories = g.objects;
        for (size_t o = 0; o < n_obj; ++o) b.values.push_back(value_of(o, 0));
        panels.emplace_back(std::move(b));
      }
    };
    if (g.name != topdown_name) {
      for (size_t k = 0; k < g.width; ++k) {
        auto [name, unit] = name_and_unit(g.columns[k]);
        value_panel(g.name + ": " + name, unit, [&g, k](size_t o, size_t i) { return g.at(o, i, k); });
      }
      continue;
    }
    // The level-1 shares and, under each, the share of all slots of each level-2 node.
    std::vector<size_t> level1;
    std::vector<std::pair<size_t, size_t>> level2;  // node, its parent
    for (size_t k = 0; k < g.width; ++k) {
      if (g.levels[k] == 0)
        level1.push_back(k);
      else if (g.percent[k] && !level1.empty())
        level2.emplace_back(k, level1.back());
    }
    auto slot_share = [&g](size_t o, size_t i, std::pair<size_t, size_t> node) {
      return g.at(o, i, node.second) * g.at(o, i, node.first) / 100;
    };
    std::optional<std::pair<size_t, size_t>> largest;
    double largest_mean = -1;
    for (auto node : level2) {
      double sum = 0;
      size_t n = 0;
      for (size_t o = 0; o < n_obj; ++o)
        for (size_t i = 0; i < n_int; ++i)
          if (double v = slot_share(o, i, node); std::isfinite(v)) sum += v, ++n;
      if (n > 0 && sum / static_cast<double>(n) > largest_mean)
        largest_mean = sum / static_cast<double>(n), largest = node;
    }
    if (n_int > 1) {
      auto area = [&](const std::string& title, auto value_of) {
        svg::lines l;
        l.title = title;
        l.unit = "%";
        l.x = g.times;
        l.stacked = true;
        for (size_t k : level1) {
          svg::series s{g.columns[k], {}};
          for (size_t i = 0; i < n_int; ++i) s.y.push_back(value_of(i, k));
          l.all.push_back(std::move(s));
        }
        panels.emplace_back(std::move(l));
      };
      auto object_area = [&](size_t o, const std::string& title) {
        area(title, [&g, o](size_t i, size_t k) { return g.at(o, i, k); });
      };
      // The whole system first: its own sample where the run has one, else the mean of the
      // objects' shares, each object counted alike whatever its share of the work.
      std::optional<size_t> system;
      for (size_t o = 0; o < n_obj; ++o)
        if (g.objects[o] == system_label) system = o;
      std::vector<size_t> objects;
      for (size_t o = 0; o < n_obj; ++o)
        if (o != system) objects.push_back(o);
      const size_t head = panels.size();  // the first area panel
      if (system)
        object_area(*system, g.name + ": level 1, " + g.objects[*system] +
                                 (objects.empty() ? "" : " (the run's system-level sample)"));
      else if (objects.size() > 1)
        area(g.name + ": level 1, unweighted mean of the " + std::to_string(objects.size()) +
                 " objects' shares (no system-wide sample)",
             [&](size_t i, size_t k) {
               double sum = 0;
               size_t n = 0;
               for (size_t o : objects)
                 if (double v = g.at(o, i, k); std::isfinite(v)) sum += v, ++n;
               return n ? sum / static_cast<double>(n) : none;
             });
      std::vector<std::string> left_out;
      for (size_t at = 0; at < objects.size(); ++at) {
        if (at < kMaxAreaPanels)
          object_area(objects[at], g.name + ": level 1, " + g.objects[objects[at]]);
        else
          left_out.push_back(g.objects[objects[at]]);
      }
      if (!left_out.empty()) {
        // Said where the areas start, over the system's panel.
        svg::lines& first = std::get<svg::lines>(panels[head]);
        first.note = fmt::format(
            "areas below for the first {} of {} objects; {} more not drawn as areas (the heatmap has them all)",
            kMaxAreaPanels, objects.size(), left_out.size());
        first.note_details = "not drawn as areas: " + support::join(left_out, ", ");
      }
    } else {
      for (size_t k : level1)
        value_panel(g.name + ": " + g.columns[k], "%", [&g, k](size_t o, size_t i) { return g.at(o, i, k); });
    }
    if (largest)
      value_panel(g.name + ": " + g.columns[largest->first] + " (largest level 2, share of all slots)", "%",
                  [slot_share, node = *largest](size_t o, size_t i) { return slot_share(o, i, node); });
  }
  svg::draw_page(page, panels, out);
}

}  // namespace pmustat
