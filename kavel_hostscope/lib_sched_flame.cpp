// The off-CPU flame graph: inject, script, folding step, collapse, render.
#include <cerrno>
#include <charconv>
#include <optional>

#include "kavel_hostscope/lib_sched.h"
#include "outside_tools/child_process.h"
#include "outside_tools/fd_io.h"
#include "outside_tools/output_file.h"
#include "outside_tools/private_file.h"
#include "outside_tools/proc_files.h"
#include "outside_tools/scratch_file.h"
#include "outside_tools/signals.h"
#include "outside_tools/sys_error.h"

namespace {

bool is_field_blank(char c) { return c == ' ' || c == '\t'; }

// Up to `limit` fields split at runs of blanks and tabs; returns the total number of fields.
size_t split_fields(std::string_view line, std::string_view* fields, size_t limit) {
  size_t count = 0;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_field_blank(line[i])) ++i;
    if (i == line.size()) break;
    size_t start = i;
    while (i < line.size() && !is_field_blank(line[i])) ++i;
    if (count < limit) fields[count] = line.substr(start, i - start);
    ++count;
  }
  return count;
}

}  // namespace

void lib_sched::fold_script_line(fold_state& state, std::string_view line, std::string& out) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string_view f[5];
  size_t count = split_fields(line, f, 5);
  // perf indents the frames of a call chain with a tab; a frame whose symbol holds blanks
  // (a C++ signature) has more than four fields but is still a frame, not a new sample.
  bool frame_line = !line.empty() && line.front() == '\t';
  if (count > 4 && !frame_line) {
    state.comm = std::string(f[0]);
    long long ns = 0;
    std::string_view period = f[4];
    auto [end, ec] = std::from_chars(period.data(), period.data() + period.size(), ns);
    // A line that only looks like a sample (a message of perf) has no period: it adds nothing.
    state.period_ms = (ec == std::errc() && end == period.data() + period.size()) ? ns / 1000000 : 0;
    return;
  }
  if (state.period_ms <= 0) return;
  if (count >= 2) {
    out.append(f[1]);
    out.push_back('\n');
    return;
  }
  out.append(state.comm);
  out.push_back('\n');
  out.append(std::to_string(state.period_ms));
  out.append("\n\n");
}

outside::child_process lib_sched::start_flame_renderer(int folded_fd, int picture_fd) const {
  outside::spawn_options render_opts;
  render_opts.in = outside::stream_mode::fd;
  render_opts.in_fd = folded_fd;
  render_opts.out = outside::stream_mode::fd;
  render_opts.out_fd = picture_fd;
  render_opts.err = outside::stream_mode::null;
  return outside::child_process::start(
      {tool("flamegraph.pl"), "--countname=ms", "--title=Off-CPU Time Flame Graph", "--colors=io"}, render_opts);
}

void lib_sched::draw_flame_graph(const cli::record& args) {
  bool default_name = !args.given("output");
  std::string base = default_name ? std::string("offcpu") : args.text("output");
  std::string svg = base + ".svg";

  // Opened before the long work, so that an output that cannot be had is refused at once. Our
  // own name in whatever directory we run in: a link planted there is refused. The picture
  // replaces the file only once it is whole.
  std::optional<outside::output_file> svg_out;
  svg_out.emplace(outside::output_file::open(
      svg, outside::output_file::shape::whole,
      default_name ? outside::output_file::name::default_name : outside::output_file::name::given));

  // inject writes its output with O_TRUNC, following links: it gets a file of our own,
  // removed on every way out like the raw trace, unless another file has taken its name.
  auto processed = outside::private_file::create(trace_path());
  outside::run_and_wait({tool("perf"), "inject", "-s", "-i", raw_trace_path(), "-o", trace_path()});
  outside::sigpipe_ignored no_sigpipe;
  // The renderer writes into memory, not into the output: a write that fails there would go
  // unnoticed, while ours is checked.
  auto picture = outside::scratch_file::make("flame graph");

  outside::spawn_options script_opts;
  script_opts.err = outside::stream_mode::null;
  auto script = outside::child_process::start({tool("perf"), "script", "-F", "trace:", "-F",
                                               "comm,pid,tid,cpu,time,period,event,ip,sym,dso", "-i", trace_path()},
                                              script_opts);

  auto to_collapse = outside::make_pipe();
  auto to_render = outside::make_pipe();
  outside::spawn_options collapse_opts;
  collapse_opts.in = outside::stream_mode::fd;
  collapse_opts.in_fd = to_collapse.read_end.get();
  collapse_opts.out = outside::stream_mode::fd;
  collapse_opts.out_fd = to_render.write_end.get();
  collapse_opts.err = outside::stream_mode::null;
  auto collapse = outside::child_process::start({tool("stackcollapse.pl")}, collapse_opts);
  to_collapse.read_end.reset();
  to_render.write_end.reset();

  auto render = start_flame_renderer(to_render.read_end.get(), picture.fd());
  to_render.read_end.reset();

  // The folded text goes on in pieces; should the collapse step end early, the script output
  // is still read to its end so that perf never blocks on a full pipe.
  fold_state state;
  std::string line, folded;
  bool collapse_reading = true;
  while (script.read_line(line)) {
    fold_script_line(state, line, folded);
    if (folded.size() >= 65536) {
      if (collapse_reading) collapse_reading = outside::write_all(to_collapse.write_end.get(), folded);
      folded.clear();
    }
  }
  if (collapse_reading && !folded.empty()) outside::write_all(to_collapse.write_end.get(), folded);
  to_collapse.write_end.reset();
  script.wait();
  collapse.wait();
  render.wait();
  processed.remove();
  svg_out->write(picture.contents());
  svg_out->commit();
}
