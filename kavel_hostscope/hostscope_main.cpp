/*
 * Declares the command line and runs the subcommand it names, reducing the outcomes of a run to
 * one exit status. The parsed record is what ties the two halves together: the parser's tables fix
 * the option keys, and the analysers read their values by those keys. An analyser reports trouble
 * by throwing, and the handlers around the dispatch turn that into a message and a status.
 * Clean-up follows, and only then may a stop signal end the process. Output must be redirected
 * before the dispatch, since an analyser may print at once.
 */
#include "kavel_hostscope/hostscope_main.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <iostream>

#include "kavel_hostscope/lib_java.h"
#include "kavel_hostscope/lib_network.h"
#include "kavel_hostscope/lib_process.h"
#include "kavel_hostscope/lib_sched.h"
#include "outside_tools/output_file.h"
#include "outside_tools/report_sink.h"
#include "outside_tools/signals.h"
#include "support/orderly_exit.h"
#include "support/version.h"

using cli::kind;

// Only builds tables; nothing is parsed or run here. The second string of an option is the key the
// handlers ask for, so changing it here alone breaks its reader: java_main asks for "java_home",
// not for "-d". Numbers named in the help texts are words only and are not set as values in these
// tables, so the text has to be kept in step with the handler that applies them.
cli::parser hostscope_parser(const std::string& prog) {
  cli::parser p(prog);
  // Belongs to the program and not to a subcommand; hostscope_func looks at it before it
  // dispatches.
  p.add({"-v", "version", kind::flag, {}, "view the version information."});

  // Bound by reference, so the options added below land in the parser's own command and not in a
  // copy. The code finishes with each such reference before the next add_command call, so it does
  // not depend on one staying valid across that call.
  auto& process = p.add_command(
      "process",
      "collects information about the resources such as CPU, memory, and storage I/O resources used by processes");
  // Several keys differ from the spelling of their option: -count is read as "interval_count",
  // -warmup as "warmup_time" and -cmd as "command". Requirements between options, such as -count
  // needing -I, appear here only in the help text; the table does not express them.
  process.add({"-I", "interval", kind::text, {}, "set print interval, default is 1. unit:s."})
      .add({"-count",
            "interval_count",
            kind::text,
            {},
            "print count for fixed number of times, default is 5. must be used with -I"})
      .add({"-cpu", "cpu", kind::flag, {}, "collect utilization, saturation of CPU resources."})
      .add({"-mem", "mem", kind::flag, {}, "collect utilization, saturation of memory resources."})
      .add({"-io", "io", kind::flag, {}, "collect utilization, saturation of storage I/O resources."})
      .add({"-switch", "switch", kind::flag, {}, "collect information of context-switch resources."})
      .add({"-syscall",
            "syscall",
            kind::flag,
            {},
            "collect information of syscall, must be used with -cmd or -p: per system call the calls, the "
            "errors and the time from entry to exit, of every thread of each -p process, or of the -cmd "
            "command (from its first call) and its children, in strace -c's layout."})
      .add({"-engine",
            "engine",
            kind::text,
            {},
            "how -syscall counts: bpf or strace. bpf: in the kernel, a BPF program on every system call "
            "that never stops the target (a call costs it well under a microsecond more); strace: the "
            "tracer, which stops the target twice at every call (often 100 times slower or worse). "
            "Default: bpf where it can run, else strace, after one warning line naming why.",
            cli::value_names::anything,
            {"bpf", "strace"}})
      .add({"-warmup", "warmup_time", kind::text, {}, "start profiling after command running warmup_time. unit:s."})
      .add({"-cmd", "command", kind::text, {}, "specify the command line used to run the application being collected."})
      .add({"-p",
            "pid",
            kind::text,
            {},
            "profile information on existing process id (comma-separated process or thread ids); narrows "
            "the table, the rows keep the values they have without it."})
      .add({"-o", "output", kind::text, {}, "output file name.", cli::value_names::file})
      .add({"-svg",
            "svg",
            kind::text,
            {},
            "also draw each table's numeric columns over time into this SVG file at the end of the run: "
            "one line per process, one panel per column.",
            cli::value_names::file})
      .add({"-json",
            "json",
            kind::text,
            {},
            "also write every sampled row as one JSON line into this file, \"time\" the Unix time of the "
            "sample ('-': standard output, the tables and messages then go to standard error).",
            cli::value_names::file});
  // The escaped quotes belong to the text shown: -cmd takes one value, and without quotes the
  // shell would pass gzip, -k and big.log as three separate arguments.
  process
      .add_example({"kavel_hostscope process -cpu -mem -I 1 -count 10",
                    "CPU and memory use of every process, each second for 10 s"})
      .add_example({"kavel_hostscope process -io -switch -p 1234,1240",
                    "storage I/O and context switches of two running processes"})
      .add_example({"kavel_hostscope process -cpu -syscall -cmd \"gzip -k big.log\"",
                    "run a command, sample its CPU use and count its system calls"})
      .add_example({"kavel_hostscope process -cpu -warmup 5 -cmd ./server -o server.txt",
                    "start a server, wait 5 s, then write its CPU tables to a file"})
      .add_example({"kavel_hostscope process -cpu -mem -I 1 -count 3 -json samples.json",
                    "the sampled rows also as JSON lines"});

  // Uses the keys "interval", "interval_count", "output", "json" and "svg" just as process does.
  // The "json" key is also why this word stands in the has_json test of hostscope_func.
  auto& network = p.add_command("network", "collect performance data of network devices.");
  network
      .add({"-i",
            "interface",
            kind::text,
            {},
            "specify the network device interface name. Its per-queue counters come from the kernel's queue "
            "statistics where the driver keeps them there, else from ethtool -S."})
      .add({"-o", "output", kind::text, {}, "output file name.", cli::value_names::file})
      .add({"-I",
            "interval",
            kind::text,
            {},
            "refresh interval, default is 1. unit:s. With -o, a report every interval, each counter with "
            "its change per second since the report before."})
      .add({"-count",
            "interval_count",
            kind::text,
            {},
            "number of reports written with -o or -json; must be used with -I and -o or -json. Without it, "
            "-o or -json with -I writes reports until interrupted."})
      .add({"-json",
            "json",
            kind::text,
            {},
            "write every counter, and every interrupt count per CPU with its name and queue, as one JSON line "
            "into this file ('-': standard output) instead of showing the view; with -I at every interval, "
            "with its change per second as \"rate\".",
            cli::value_names::file})
      .add({"-svg",
            "svg",
            kind::text,
            {},
            "with -I and -o or -json, also draw the per-queue packet and byte rates over time and the interface's "
            "interrupts per CPU as a heatmap into this SVG file once the reports are written.",
            cli::value_names::file});
  // Interval and count multiply to the span a description names: -I 5 with -count 12 is 5 s times
  // 12, the minute in the text. Change the numbers and the words together.
  network
      .add_example({"kavel_hostscope network -i eth0",
                    "page through the counters of eth0 with their rates, refreshed every second (q quits)"})
      .add_example({"kavel_hostscope network -i eth0 -o eth0.txt", "write the same report once to a file"})
      .add_example({"kavel_hostscope network -i eth0 -o eth0.txt -I 5 -count 12",
                    "a report every 5 s for a minute, each with the rates since the one before"})
      .add_example({"kavel_hostscope network -i eth0 -o eth0.txt -I 1 -count 10 -svg eth0.svg",
                    "ten reports a second apart, and their rates drawn as a picture"})
      .add_example(
          {"kavel_hostscope network -i eth0 | less", "the plain report, as with -o, when the output is no terminal"})
      .add_example({"kavel_hostscope network -i eth0 -I 1 -count 3 -json eth0.json",
                    "every counter with its rate as JSON lines, three reads a second apart"});

  // Has no "json" key, unlike the other three, so hostscope_func must not ask for one when this
  // subcommand was chosen. The -c option is kept under the key "command", which is separate from
  // args.command, the subcommand word.
  auto& java = p.add_command("java", "collect performance data for Java programs.");
  // The table accepts -p and -s together; java_main is what refuses the pair. It also refuses a
  // process id that jps does not list, so the values reach it unchecked by this declaration.
  java.add({"-d", "java_home", kind::text, {}, "specify java home path."})
      .add({"-p", "pid", kind::text, {}, "collect data on existing process id."})
      .add({"-c", "command", kind::text, {}, "command to execute, multiple commands separated by ;"})
      .add({"-s", "select", kind::text, {}, "select target process by classname or JAR filename"});
  // java_main appends ".jar" to the -s value before it searches the jps listing, so "app" is found
  // as "app.jar". The quotes around "thread;heap" keep the shell from ending the command at the
  // semicolon; the whole text then goes to the console script as one -c argument.
  java.add_example({"kavel_hostscope java -p 4321", "attach the diagnostic console to the JVM with process id 4321"})
      .add_example({"kavel_hostscope java -s app -c \"thread;heap\"",
                    "print the thread stacks and the heap of the JVM started from app.jar"})
      .add_example({"kavel_hostscope java -d /usr/lib/jvm/default-java -p 4321", "use that Java home to attach"});

  // The same letter can mean something else per subcommand: -d is the duration here but the Java
  // home under java, and -i is a recording here but an interface under network. The keys differ
  // accordingly, so a handler has to read the keys of its own table.
  auto& sched = p.add_command("sched", "scheduling analysis.");
  // Options are declared one by one, and the pairings named in the help (-m with -flame, -svg with
  // -hist, -prom and -count with -I) are not expressed in the table. The -engine words are bpf and
  // perf here, while process has bpf and strace under the same key.
  sched.add({"-d", "duration", kind::text, {}, "profile duration to run. Default 15s. unit: s."})
      .add({
          "-engine",
          "engine",
          kind::text,
          {},
          "bpf or perf. bpf: the kernel engine, a BPF program that hands the scheduler's events to the "
          "analysis as they happen, writes nothing to disk and adds little to a context switch; perf: a "
          "perf recording analysed once it ends, which writes tens of MB/s and roughly doubles the cost of "
          "a switch. With -flame, bpf keeps the waiting tasks' stacks and times in the kernel (2-3 us of "
          "kernel time per context switch, for two stack walks at each wait; nothing on disk, no scheduler "
          "statistics needed); perf records them (needs CONFIG_SCHEDSTATS). Default: bpf where it can run, "
          "else perf, after one warning line naming why.",
          cli::value_names::anything,
          {"bpf", "perf"},
      })
      .add({"-buffer",
            "buffer",
            kind::text,
            {},
            "the kernel engine's ring buffers in MB, shared out among the CPUs (default 32, sized for a busy "
            "256-CPU host); events they "
            "cannot take are counted and reported after the table."})
      .add({"-i",
            "input",
            kind::text,
            {},
            "analyse this existing recording (perf sched record) instead of tracing; not with -d, -cmd, "
            "-warmup or -flame.",
            cli::value_names::file})
      .add({"-p",
            "pid",
            kind::text,
            {},
            "profile information on existing process id (comma-separated process or thread ids); narrows "
            "the table, the rows keep the values they have without it."})
      .add({"-cmd", "command", kind::text, {}, "specify the command line used to run the application being collected"})
      .add({"-warmup", "warmup_time", kind::text, {}, "start profiling after command running warmup(s). unit:s."})
      .add({"-flame", "flamegraph", kind::flag, {}, "draw an off-cpu flamegraph."})
      .add({"-m",
            "min_offcpu",
            kind::text,
            {},
            "with -flame: the shortest wait off the CPU that counts, in usecs (default 1); shorter ones "
            "are left out in the kernel engine."})
      .add({"-latency",
            "latency",
            kind::flag,
            {},
            "report the per task scheduling latencies (ms); a delay runs from the task's wake-up (waking) "
            "to its switch-in, so the wait of a preempted task shows in off-cpu, not in delay; avg-delay "
            "is the delay divided by the switches, not by the wake-ups."})
      .add({"-o", "output", kind::text, {}, "output file name.", cli::value_names::file})
      .add({"-hist",
            "hist",
            kind::flag,
            {},
            "after the table, a log2 histogram of wake-up delays in usecs, each delay rounded to whole "
            "usecs, halves up (one per task with -p); the table gains p50 and p99 delay columns, each the "
            "upper bound of the bucket that holds it."})
      .add({"-csv", "csv", kind::text, {}, "also write the task table as CSV into this file.", cli::value_names::file})
      .add({"-svg",
            "svg",
            kind::text,
            {},
            "with -hist, also draw the delay histograms as bar charts into this SVG file (one per task "
            "with -p), p50 and p99 marked.",
            cli::value_names::file})
      .add({"-json",
            "json",
            kind::text,
            {},
            "also write the task table as JSON lines into this file, one object per task ('-': standard output, "
            "the table and messages then go to standard error).",
            cli::value_names::file})
      .add({"-I",
            "interval",
            kind::text,
            {},
            "with the kernel engine, the table (and -hist, -csv, -json) for each interval of this many seconds, "
            "until -d, -cmd, -count or Ctrl+C ends the run; CSV rows and JSON lines gain interval_start and "
            "interval_end (Unix seconds). unit: s."})
      .add({"-count", "interval_count", kind::text, {}, "with -I, end the run after this many intervals."})
      .add({"-prom",
            "prom",
            kind::text,
            {},
            "with -I, after every interval write this scrape file whole (temp + rename, mode 0644): per "
            "process the wake-up delay histogram in seconds and on-CPU, off-CPU, switch and migration "
            "counters, summed since the start of the run.",
            cli::value_names::file})
      .add({"-prom-top",
            "prom_top",
            kind::text,
            {},
            "with -prom, the number of processes with the most wake-up delay that get series of their own "
            "(default 50); the rest are summed into comm=\"other\"."});
  // In "-json -" the lone dash is the option's value. hostscope_func compares it with exactly that
  // text to move the messages to standard error, so a path such as "./-" does not have this
  // effect.
  sched.add_example({"kavel_hostscope sched -d 10", "per-task scheduling table of a 10 s trace of the whole host"})
      .add_example({"kavel_hostscope sched -latency -p 1234,1240 -o sched.txt",
                    "the table for two processes only, written to a file"})
      .add_example({"kavel_hostscope sched -cmd \"make -j8\" -d 60", "trace while a build runs, for at most 60 s"})
      .add_example({"kavel_hostscope sched -i perf.data -hist", "the table of a recording made elsewhere"})
      .add_example({"kavel_hostscope sched -engine perf -d 5", "record with perf rather than the kernel engine"})
      .add_example({"kavel_hostscope sched -d 10 -hist -csv sched.csv",
                    "add wake-up delay percentiles and histogram; the rows also as CSV"})
      .add_example({"kavel_hostscope sched -d 10 -hist -json -", "the task rows as JSON lines on standard output"})
      .add_example({"kavel_hostscope sched -I 1 -count 10 -hist", "the table and histograms of each second, ten times"})
      .add_example({"kavel_hostscope sched -I 15 -prom /var/lib/node_exporter/sched.prom",
                    "run-queue latency per process for a scraper, every 15 s until stopped"})
      .add_example(
          {"kavel_hostscope sched -flame -d 30 -o offcpu", "off-CPU flame graph of 30 s, drawn into offcpu.svg"})
      .add_example({"kavel_hostscope sched -d 10 -hist -svg delays.svg",
                    "the wake-up delay histogram also drawn as a bar chart"});
  return p;
}

namespace {

// This build runs from its installed tool directory, never from a self-unpacked temporary
// one, so the clean-up has nothing to remove.
void clean_up(const std::string& /*tool_base_dir*/) {}

}  // namespace

// Takes the list by value because it may add a program name to it. Up to the dispatch an early end
// returns its status directly; from there on the ways out handled below share one tail. LANG is
// overwritten for the whole process, which matters to a caller that goes on running after the
// return.
int hostscope_func(std::vector<std::string> argv) {
  // Tests the effective user, so a start that gains root through the setuid bit passes. It comes
  // before the parsing, so even -v and a mistyped option get this message when the user is not
  // root.
  if (::geteuid() != 0) {
    outside::report_sink().console("root is required to execute this script.\n");
    return support::status_failed;
  }
  // Set up before the analysers exist, so that a stop during their work can surface as run_stopped
  // and reach the clean-up below.
  outside::catch_stop_signals();
  ::setenv("LANG", "", 1);
  // Guarantees an item 0. The base name below reads argv[0], and argv.begin() + 1 would lie beyond
  // the end of an empty list.
  if (argv.empty()) argv.push_back("kavel_hostscope");

  // All four are built whichever subcommand follows, as the command line has not been parsed yet.
  // This one is needed in any case: it is asked for the temporary directory further down.
  lib_process process(argv);
  lib_network network(argv);
  lib_java java(argv);
  lib_sched sched(argv);

  // Declared outside the try block because the dispatch reads it after that block has ended.
  cli::record args;
  try {
    // Without a slash find_last_of returns npos, and npos + 1 wraps to 0, so "kavel_hostscope" is
    // kept whole; "/opt/bin/kavel_hostscope" is cut after its last slash to the same name.
    std::string prog = argv[0].substr(argv[0].find_last_of('/') + 1);
    // Item 0 is the program path and is left out; a list holding nothing else gives the parser an
    // empty one.
    args = hostscope_parser(prog).parse({argv.begin() + 1, argv.end()});
  } catch (const support::orderly_exit& e) {
    // No analyser has run and the temporary directory has not been asked for, so the shared tail
    // can be skipped.
    return e.status;
  }

  // Comes before the redirection and the dispatch, so with -v a subcommand on the same line is not
  // run.
  if (args.flag("version")) {
    // The compiler joins adjacent literals, so KAVEL_VERSION_MAJOR_MINOR has to be a string
    // literal itself. The text ends in a newline and std::endl adds another, which leaves a blank
    // line after the version.
    std::cout << "kavel_hostscope version \"" KAVEL_VERSION_MAJOR_MINOR "\"\n" << std::endl;
    return 0;
  }

  // JSON on standard output: nothing else may land there, from the first message on.
  const bool has_json = args.command == "sched" || args.command == "process" || args.command == "network";
  // The order of the tests matters: has_json keeps the record of java, which has no such key, from
  // being asked for it. A further subcommand with a -json option has to be added to has_json as
  // well, or its messages would mix with the JSON lines.
  if (has_json && args.given("json") && args.text("json") == "-") outside::console_to_standard_error();

  // Fetched before the try block so that the clean-up has the name however the dispatch ends.
  std::string tmp_dir = process.get_run_tmp_dir();
  // Stays 0 unless a handler below changes it. The run_stopped handler leaves it alone, because
  // end_if_stopped decides that ending.
  int status = 0;
  // Handlers are tried from the top, so the one for std::exception has to stay last: a more
  // specific type derived from it would otherwise be caught there and lose its own treatment.
  try {
    // Only the word in subcommand position chooses: the same word as an option's value
    // (-o network, -cmd java) is that value and nothing more.
    if (args.command == "process") process.process_main(args);
    // The four tests are separate, but args.command holds a single word, so at most one analyser
    // runs. A word that matches none of them falls through with status 0.
    if (args.command == "java") java.java_main(args);
    if (args.command == "network") network.net_main(args);
    if (args.command == "sched") sched.sched_main(args);
  } catch (const support::orderly_exit& e) {
    // Nothing is printed here: the thrower has done that where a message was due, as
    // lib_java::refuse does before it throws status_failed.
    status = e.status;
  } catch (const outside::run_stopped&) {
    // Ended below by the signal that asked, once the clean-up has run.
  } catch (const outside::output_error& e) {
    // The report the user asked for was not written: the run failed.
    outside::report_sink().console(e.error_line() + "\n");
    status = support::status_failed;
  } catch (const std::exception& e) {
    // Takes whatever else derives from std::exception, so that such a failure ends in a message
    // and a failed status and still passes through the tail below.
    outside::report_sink().console(std::string(e.what()) + "\n");
    status = support::status_failed;
  }
  // Stands before end_if_stopped, since a run that ends by its signal there does not come back to
  // clean up.
  clean_up(tmp_dir);
  // A reader that went away before the report was written ends the run as SIGPIPE would.
  outside::report_sink().console("");
  // Must come before the return: after run_stopped the status is still 0, and returning it would
  // make an interrupted run look like a success. It also means that a pending stop outranks a
  // failure status set above.
  outside::end_if_stopped();
  // Only this way out passes the status through run_status; the early returns above hand theirs
  // back directly.
  return support::run_status(status);
}
