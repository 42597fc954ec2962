// The command line of kavel_pmustat: its options, the version line, the dispatch by
// subcommand word, and the hand-over of `system` to the report script.
#include <algorithm>
#include <cerrno>
#include <iostream>

#include "kavel_pmustat/console.h"
#include "kavel_pmustat/pcm_bin.h"
#include "outside_tools/child_process.h"
#include "outside_tools/environment.h"
#include "outside_tools/proc_files.h"
#include "outside_tools/sys_error.h"
#include "outside_tools/unpack.h"
#include "support/orderly_exit.h"

namespace pmustat {

using cli::kind;

// The second item of each option is the key under which the rest of the program reads it back, as
// in opts.whole("bios") in system_argv or optional_text(opts, "metric") in plan_collect. A renamed
// key, or a changed kind, has to be followed at those readers. An option whose default is {}
// counts as not given until it is typed, and planning relies on that to tell the cases apart.
cli::parser command_line_parser() {
  cli::parser top("kavel_pmustat");
  top.add({"-v", "version", kind::flag, false, "view the version information."});

  cli::parser& sys = top.add_command("system", "dump system info, including bios, memory, network etc.");
  sys.add({"-a", "about", kind::flag, false, "view details about this tool"});
  sys.add({"-b", "bios", kind::whole, 1LL, "retrieve the bios information. 1 by default"});
  sys.add({"-l", "log", kind::whole, 0LL, "retrieve 3rd party logs. 0 by default."});
  sys.add({"-m", "memory", kind::whole, 1LL, "retrieve the memory information. 1 by default."});
  sys.add({"-n", "network", kind::whole, 1LL, "retrieve the networking information. 1 by default"});
  sys.add({"-os", "operate_system", kind::whole, 1LL, "retrieve the operating system information. 1 by default."});
  // The default word is also a condition in system_main, which makes system.log itself only when
  // the output is "system"; the two must change together.
  sys.add({"-o", "output", kind::text, std::string("system"), "specify the log file.", cli::value_names::file});
  sys.add({"-p", "processor", kind::whole, 1LL, "retrieve the processor information. 1 by default."});
  sys.add({"-q", "quiet", kind::flag, false, "suppress all output"});
  sys.add({"-s", "storage", kind::whole, 1LL, "retrieve the storage information. 1 by default."});
  sys.add_example({"kavel_pmustat system", "every section of the system report into system.log"});
  sys.add_example({"kavel_pmustat system -m 0 -s 0 -o host1", "all but memory and storage, into host1.log"});
  sys.add_example({"kavel_pmustat system -l 1 -q", "include other makers' logs, silently"});

  cli::parser& col = top.add_command("collect", "collect performance data.");
  col.add({"-m",
           "metric",
           kind::text,
           {},
           "metrics to report, support ipc,l3,fp,l1,l2,tlb,topdown,topdown-details,l3,di,do,cm,iom,"
           "skt-in,skt-out,cs0-lat,cs1-lat,cs2-lat,cs3-lat,ccm0-lat,ccm1-lat,ccm2-lat,ccm3-lat,"
           "iom0-lat,iom1-lat,iom2-lat,iom3-lat,"});
  col.add({"-c", "collect_obj", kind::text, {}, "collect from the specified core | ccx | node | skt."});
  col.add({"-a", "all", kind::flag, false, "collect from all the cores. default is collect all core."});
  // Task mode accepts only the system level, so this default is what lets -p, -t and -cmd work
  // without an -A.
  col.add({"-A", "aggregate_obj", kind::text, std::string("sys"),
           "prints aggregated metrics at core | ccx | node | skt | system level. default is system"});
  col.add({"-i",
           "config_file",
           kind::text,
           {},
           "user defined config file that specifies Core|L3|DF counters to monitor.",
           cli::value_names::file});
  // Kept as text because plan_collect parses it and then hands the typed text on to
  // parse_internal. Planning accepts 50 to 4294967295, refuses it together with -d, and takes 5
  // intervals when no -count is typed.
  col.add({"-I", "interval", kind::text, {}, "set print interval. Must be used with -count. unit:ms."});
  // When absent, planning uses 15000, or a practically endless duration if -cmd is given, so that
  // the workload decides when the run ends.
  col.add({"-d", "duration", kind::text, {}, "profile duration to run. Default 15000ms. unit: ms."});
  col.add({"-o", "output", kind::text, {}, "output file name.", cli::value_names::file});
  // Without -o, planning sets the output to data.csv and opens it as a default name rather than a
  // name the user gave.
  col.add({"-csv", "csv", kind::flag, false, "output in csv format, default output in data.csv."});
  // Planning only checks that this file can be written; write_picture opens it after the
  // collection, so a long run holds no half-made picture.
  col.add({"-svg",
           "svg",
           kind::text,
           {},
           "also draw the metrics as an SVG picture into this file at the end of the run: with -I a heatmap "
           "per metric column over time and object, topdown-details as stacked areas; without -I one bar per "
           "object.",
           cli::value_names::file});
  // The JSON lines go through the same report_output as -o and -csv, which is why planning refuses
  // them together.
  col.add({"-json",
           "json",
           kind::text,
           {},
           "write every row as one JSON object per line into the file ('-': standard output, messages then go to "
           "standard error). Not with -csv, -o or the fabric metrics.",
           cli::value_names::file});
  // The ipc metric that planning falls back to without -m and -i satisfies the need for metrics;
  // the events of -i do not.
  col.add({"-prom",
           "prom",
           kind::text,
           {},
           "after every interval, replace the file with the latest values in the Prometheus text format (for a "
           "node exporter's textfile collector). Needs -I and -m.",
           cli::value_names::file});
  col.add({"-q", "quiet", kind::flag, false, "hide CPU topology section in the output report."});
  // Any of -p, -t and -cmd switches planning to task mode, which refuses -c. Ids may be a list
  // such as 12,345, but L3 and fabric events cannot be combined with them.
  col.add({"-p", "pid_info", kind::text, {}, "stat events on existing process id."});
  col.add({"-t", "tid_info", kind::text, {}, "stat events on existing thread id."});
  // Checked against the topology: a host with two NUMA nodes takes 0 or 1, and one with a single
  // node takes only 0.
  col.add({"-node",
           "node",
           kind::text,
           {},
           "set monitor memory latency of which node. Must use with -m ccm0-lat,cs0-lat..."});
  // The default is the number 0; a value typed on the command line stays text.
  col.add({"-count", "interval_count", kind::text, 0LL,
           "print count for fixed number of times. default is 0. Must be used with -I"});
  col.add({"-cmd", "command", kind::text, {}, " specify the command line used to run the application being collected"});
  col.add_example({"kavel_pmustat collect -m ipc -d 5000", "instructions per cycle of the whole system over 5 s"});
  col.add_example(
      {"kavel_pmustat collect -m ipc,l3 -A skt -I 1000 -count 10", "per socket, one report a second for 10 s"});
  col.add_example({"kavel_pmustat collect -m topdown -cmd \"./bench --size 4\"",
                   "pipeline breakdown while a command runs, until it ends"});
  col.add_example({"kavel_pmustat collect -m l2 -c ccx=0,1 -A ccx -csv -o l2.csv",
                   "L2 metrics of the first two core complexes, as CSV"});
  col.add_example({"kavel_pmustat collect -m ipc -A core -I 100 -count 50 -svg ipc.svg",
                   "IPC of every CPU each 100 ms for 5 s, drawn as a heatmap"});
  col.add_example({"kavel_pmustat collect -m ipc -A node -I 1000 -count 5 -json -", "per node, as JSON lines"});
  col.add_example({"kavel_pmustat collect -m ipc,topdown -I 10000 -count 360 -prom kavel.prom",
                   "the latest values, every 10 s for an hour, for a scraper to serve"});
  return top;
}

// The system directories go last, so those already set are searched first: "/opt/lib" becomes
// "/opt/lib:/lib64:/lib/x86_64-linux-gnu".
std::string report_library_path(const std::optional<std::string>& current) {
  const std::string system_dirs = "/lib64:/lib/x86_64-linux-gnu";
  // Joining an empty value would leave a leading colon, which the dynamic loader reads as the
  // current directory.
  if (!current || current->empty()) return system_dirs;
  return *current + ":" + system_dirs;
}

cli::record pcm_bin::parse_command_line(const std::vector<std::string>& args) {
  // Item 0 is the program path; an empty list has none to skip, and stepping past its end would be
  // undefined.
  std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  cli::record opts = command_line_parser().parse(rest);
  // Tested after the parse, so a command line the parser refuses is answered with the refusal even
  // when -v is on it.
  if (opts.flag("version")) {
    say("kavel_pmustat version \"" + std::string(version_text) + "\" \n");
    throw support::orderly_exit{0};
  }
  return opts;
}

std::optional<int> pcm_bin::main() {
  cli::record opts = parse_command_line(argv);
  return dispatch(opts);
}

// The record is not const because planning writes its defaults back into it, such as the metric
// ipc or the output data.csv.
std::optional<int> pcm_bin::dispatch(cli::record& opts) {
  // Only the word in subcommand position chooses: the same word as an option's value (a file
  // named "system") is that value and nothing more.
  if (opts.command == "system") return system_main(opts);
  if (opts.command == "collect") {
    unpack_msr_tools();
    collect_main(opts);
  }
  // Reached after a collection and also when no subcommand was given; only `system` has a status
  // to hand back.
  return std::nullopt;
}

// For `system -m 0 -s 0 -o host1` the items after the script path are -b=1 -l=0 -m=0 -n=1 -os=1
// -o=host1 -p=1 -s=0 -d=0.
std::vector<std::string> pcm_bin::system_argv(const cli::record& opts) const {
  std::vector<std::string> v{base_path + "/bin/dependency/kavel_sysreport.sh"};
  // The early return drops everything else typed, -q included.
  if (opts.flag("about")) {
    v.push_back("-a");
    return v;
  }
  if (opts.flag("quiet")) v.push_back("-q");
  v.push_back("-b=" + std::to_string(opts.whole("bios")));
  v.push_back("-l=" + std::to_string(opts.whole("log")));
  v.push_back("-m=" + std::to_string(opts.whole("memory")));
  v.push_back("-n=" + std::to_string(opts.whole("network")));
  v.push_back("-os=" + std::to_string(opts.whole("operate_system")));
  v.push_back("-o=" + opts.text("output"));
  v.push_back("-p=" + std::to_string(opts.whole("processor")));
  v.push_back("-s=" + std::to_string(opts.whole("storage")));
  v.push_back("-d=0");
  return v;
}

int pcm_bin::system_main(const cli::record& opts) {
  // Changes this process's own environment, so it must come before the script is started, which
  // inherits it.
  outside::set_env("LD_LIBRARY_PATH", report_library_path(outside::get_env("LD_LIBRARY_PATH")));
  std::vector<std::string> script = system_argv(opts);
  // The script writes its log with the shell's ">", which follows a link. Under the default
  // name, in whatever directory we run in, the file is made ours first, without following a
  // link planted there; the script then finds our own file.
  if (!opts.flag("about") && opts.text("output") == "system") {
    const std::string log = "system.log";
    try {
      outside::open_output_file_no_follow(log, false);
    } catch (const outside::sys_error& e) {
      // ELOOP is how an open that does not follow links reports a link at the name; any other
      // failure goes on to the caller.
      if (e.code() != ELOOP) throw;
      say_error("ERROR: " + log + " is a symbolic link; refusing to write through it.");
      return 0;
    }
  }
  // Text still in our buffer would otherwise appear after the script's output, or between its
  // lines.
  std::cout.flush();
  try {
    // A run that yields no status counts as 0, while an exception gives 127, the shell's status
    // for a command it cannot find.
    return outside::run_and_wait(script).value_or(0);
  } catch (const std::exception&) {
    // A script that cannot be started ends like a failing one: its status is not ours.
    return 127;
  }
}

void pcm_bin::unpack_msr_tools() const {
  // A missing unzip is not reported here; the L3 widening then lacks its tools.
  std::string third_party = base_path + "/bin/third_party";
  // Every collect comes through here, so an msr-tools directory that already exists must be left
  // as it is.
  outside::unpack_once(third_party + "/msr-tools.zip", third_party + "/msr-tools");
}

}  // namespace pmustat
