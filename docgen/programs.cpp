/*
 * Holds the prose of the two manual pages that the command-line tables cannot supply: summary,
 * description, notes per subcommand, files, exit statuses and related pages. pmustat_doc and
 * hostscope_doc each fill a fresh program_doc and return it by value; the generator's main picks
 * one and passes it with the program's parser to man_page, while the bash completion is made from
 * the parser alone. Both take their exit statuses from common_statuses, so a change there alters
 * both pages. Nothing here checks the text against the programs, so a change in their behaviour
 * has to be carried over by hand.
 */
#include "docgen/programs.h"

#include "support/version.h"

namespace docgen {

namespace {

// Joined to the end of the status 1 text, after "written: ". It ends with a full stop, so whatever
// is appended later has to begin with a space. Being a namespace-scope string, it is built during
// start-up; common_statuses must not be called from another source file's static initialiser,
// which could run before it exists.
const std::string kOutputFailed =
    "An output file could not be opened or written (a full disk, a device that takes nothing, a directory, a "
    "FIFO that found no reader within a second). One ERROR line names the file and the reason; a file written "
    "whole is left as it was, and the host is restored first.";

// Statuses both programs share; each page adds its own.
std::vector<entry> common_statuses(const std::string& interrupted) {
  // The order matters: hostscope_doc extends the status 1 entry by its index, 1, so a new entry
  // belongs after it. The argument is set into the middle of the last sentence and has to be a
  // clause with its own subject and verb, without capital or full stop: "... is reported and the
  // NMI watchdog is switched back on before the program ends." As an example of 128+N, SIGTERM
  // gives 128 + 15 = 143 and SIGPIPE 141.
  return {
      {"0", "The run succeeded, or help or the version was printed."},
      {"1",
       "The run failed or was refused: it printed an error message (the messages begin with \"ERROR: \" or "
       "\"Error: \"), for a value an option cannot take, a processor or host the subcommand cannot work on, a "
       "run without root, another run in the way, or an outside tool that failed; or an output could not be "
       "written: " +
           kOutputFailed},
      {"2",
       "The command line was rejected: an unknown option, a missing value or a value of the wrong kind. "
       "The usage and the reason are printed on standard error."},
      {"128+N",
       "The program was ended by signal N: SIGTERM (15), SIGHUP (1) or SIGQUIT (3), or SIGPIPE (13) when the "
       "reader of its output went away. What was collected until then is reported and " +
           interrupted + " before the program ends."},
  };
}

}  // namespace

// Ctrl+C is absent from the signals in the shared statuses because collect treats it as an early
// stop that still reports; the collect note below says so, and the two have to stay in agreement.
program_doc pmustat_doc() {
  program_doc d;
  d.name = "kavel_pmustat";
  // Both pages take the version from the same macro, so they cannot show different ones.
  d.version = KAVEL_VERSION;
  d.summary = "hardware performance-counter monitor for Kavel processors";
  // Neighbouring literals are joined with nothing between them, so each piece carries its own
  // trailing space, and an empty line made by two newlines separates paragraphs. The watchdog's
  // switching and restoring is told here, in the file list and in the exit statuses; a change to
  // it touches all three.
  d.description =
      "kavel_pmustat counts core, L3-cache, data-fabric and software events with the hardware "
      "performance counters and turns them into metrics: instructions per cycle, cache and TLB miss "
      "ratios, cache bandwidth, the floating-point mix, a pipeline-slot breakdown down to its causes, "
      "and fabric bandwidth and latency. It reports them for the whole system or per socket, NUMA node, "
      "core complex (CCX) or core, once or at a fixed interval, as text tables or CSV, for the whole "
      "machine, for chosen CPUs, or while one process, thread or command runs.\n"
      "\n"
      "It must run as root. Help, the version and a rejected command line change nothing on the host, "
      "and neither does system. Any other run first switches the NMI watchdog off when it is on (it takes "
      "one counter) and loads the msr and amd-uncore kernel modules when they are missing; the watchdog is "
      "switched back on however the run ends. A run that is killed (SIGKILL, the out-of-memory killer) "
      "cannot do that itself: the next run that takes the lock switches the watchdog back on first and "
      "says so in a NOTE line.\n"
      "\n"
      "Only one collection runs at a time: a second collect refuses while another holds the counters. "
      "Counting is done by perf(1) and the fabric tools below the tool directory; the L3 counters are "
      "widened through the MSR tools while counting.";
  // Each entry is a subcommand's name and its text. The comma between them is essential: without
  // it the compiler would join both into a single string. The interval is in milliseconds here, so
  // -I 1000 -count 30 lasts 1000 ms times 30, or 30 s; the other program's -I counts seconds.
  d.subcommand_notes = {
      {"system",
       "Hands over to the processor maker's report script, which writes the chosen sections into a log "
       "file. The switches -b, -m, -n, -os, -p and -s include a section when 1 and leave it out when 0."},
      {"collect",
       "Needs a Kavel processor; on other processors it refuses with one message. The collection lasts "
       "15 s by default, -d milliseconds, -I milliseconds times -count reports, or as long as the -cmd "
       "command runs; Ctrl+C stops it early and the reports still cover what was counted. When standard "
       "error is a terminal, one line there says so as recording starts."},
  };
  // The lock and the state file serve different ends: the lock keeps a second collect out while
  // one runs, and the state file outlives a killed run so that the next one can put the watchdog
  // back. The paths are absolute except data.csv, which lands wherever the user started the
  // program.
  d.files = {
      {"/usr/lib/kavel_toolkit/",
       "The tool directory: the directory that holds the program, here as installed from the package. "
       "Below it, bin/third_party/ holds perf and msr-tools.zip (unpacked into msr-tools/ on the first "
       "collect) and bin/dependency/ the fabric tools fabric_bandwidth and fabric_latency and the report "
       "script kavel_sysreport.sh."},
      {"/run/kavel_pmustat.lock", "Held by the running collection; a second collect refuses while it is held."},
      {"/run/kavel_pmustat.state",
       "While a run has the watchdog off: the value to restore should the run be killed. Removed once "
       "restored."},
      {"/proc/sys/kernel/nmi_watchdog", "Switched off for the length of a run when it was on."},
      {"data.csv", "The CSV file of collect -csv when no -o is given, in the current directory."},
  };
  // Completes the signal entry with what this program puts back before it ends.
  d.exit_statuses = common_statuses("the NMI watchdog is switched back on");
  d.see_also = {"perf-stat(1)", "pidstat(1)", "ethtool(8)", "kavel_hostscope(8)"};
  return d;
}

// Built in the same steps as pmustat_doc, but the exit statuses need one addition of their own
// after the shared list is in place.
program_doc hostscope_doc() {
  program_doc d;
  d.name = "kavel_hostscope";
  d.version = KAVEL_VERSION;
  d.summary = "analyse processes, network devices, Java programs and scheduling on a host";
  // The four subcommands in brackets reappear as the entries of the notes below, in the same
  // order, so a new one has to be added in both places. The promise that only scheduler statistics
  // are changed is matched by the state file and the sched_schedstats entry in the file list.
  d.description =
      "kavel_hostscope gathers what a host's own tools know about one concern at a time and prints it as "
      "tables: the CPU, memory, storage I/O and context-switch use of processes with a system-call "
      "summary (process), the packet counters of one network interface with its interrupt spread over "
      "the CPUs (network), a diagnostic console attached to a running JVM (java), and a system-wide "
      "scheduler trace turned into a per-task table of on-CPU time, off-CPU time, wake-up delay and "
      "migrations, or into an off-CPU flame graph (sched).\n"
      "\n"
      "It must run as root. It starts its outside tools (perf, pidstat, strace, ethtool, the attach "
      "console, the flame-graph scripts) from its tool directory or the search path, and changes nothing "
      "on the host apart from switching scheduler statistics on for the length of a sched recording.";
  // Several defaults are spelled out in this prose and not read from the parser, so a changed
  // default has to be changed here too: process takes 5 samples one second apart, network reads
  // every second, sched traces for 15 s with 32 MB of buffers. The sched note also describes two
  // engines and when one gives way to the other: without -engine a failing kernel engine leads to
  // a WARNING and a perf recording, while an explicit -engine bpf ends in an ERROR and status 1.
  d.subcommand_notes = {
      {"process",
       "Samples every -I seconds, -count times (1 and 5 by default), all processes, the -p ids or the -cmd "
       "command. -syscall adds the system-call summary in strace -c's layout, counted in the kernel by a "
       "BPF program that never stops the command (dd bs=1 runs about 2.5 times its plain time; under "
       "strace, which -engine strace and a host where BPF cannot run use, about 500 times). Process "
       "names and what the command and strace write are shown as text: control characters as visible escapes, broken "
       "UTF-8 replaced. A NOTE "
       "line says when the command ended before the first sample, when a requested table got no rows, and "
       "when the command was still running after the last sample and was stopped."},
      {"network",
       "On a terminal the report is a full-screen view under a first line with the interface, its driver, "
       "its link speed where known and the time of the last read. It reads again every second (-I "
       "seconds), and from the second read on each counter shows its change per second since the read "
       "before, as (+312/s); a counter that went down or is new shows none. Down, Page Down, Space and j "
       "page down; Up, Page Up and k page up; Home and g go to the first page, End and G to the last; "
       "Right reads again at once; q leaves. With -o, or when standard output is not a terminal, the "
       "plain report is written once, to the file or to standard output. With -o and -I, a report with "
       "its first line is appended every -I seconds, -count times or until interrupted. For drivers "
       "without statistics of their own through ethtool -S the totals are the kernel's interface "
       "counters. Ctrl+C ends the view with status 1."},
      {"java", "Attaches the diagnostic console to the chosen JVM; the console owns the terminal until it is left."},
      {"sched",
       "Traces the whole host's scheduler for 15 s, -d seconds, or as long as the -cmd command runs "
       "(at most -d seconds when both are given), then prints the per-task table (-latency, the default) "
       "or draws the off-CPU flame graph into <output>.svg (-flame, offcpu.svg by default). -p narrows only "
       "the table. A delay runs from a task's wake-up (sched_waking) to its switch-in; the wait of a "
       "preempted task, which no wake-up precedes, shows in off-cpu, not in delay. "
       "The table is made by the kernel engine where it can run (-engine bpf): a BPF program attached to "
       "the scheduler's tracepoints hands compact records through a ring buffer per CPU (-buffer MB in all, 32 "
       "by default) "
       "straight to the analysis, writes nothing to disk and adds a small part of what a recording adds "
       "to every context switch; records the buffer could not take are counted in one WARNING line after "
       "the table. It needs the kernel's BTF (/sys/kernel/btf/vmlinux) and permission for bpf(); where it "
       "cannot run, one WARNING line names the reason and a perf recording is made instead (-engine perf "
       "chooses that; -engine bpf where the engine cannot run is one ERROR line and status 1). -flame takes "
       "the kernel engine too: a BPF program on the switch tracepoint keeps each waiting task's kernel and "
       "user stacks at its switch-out and adds the time to its total at its switch-in, so nothing crosses "
       "to user space until the end and no kernel scheduler statistics are needed; only waits (not "
       "preemptions) of at least -m usecs (1 by default) count. Kernel frames are named from "
       "/proc/kallsyms, user frames from each process's mappings and ELF symbols (and separate debug "
       "files under /usr/lib/debug) through libdw; a process that ended before its mappings were read "
       "shows [unknown], one whose files went shows file+0xoffset. The folded stacks, in ms, go to "
       "flamegraph.pl as a recording's do; stacks or totals the kernel's maps could not take are counted "
       "in one WARNING line after the graph. With -engine perf, or where the engine cannot run, -flame "
       "records with perf. The program's own tasks get no row: the kernel engine knows them by process id, "
       "a recording by the names of the program and the recorder. -i FILE analyses a recording made "
       "beforehand (perf sched record) instead, as a recording of this run would be, and refuses -d, -cmd, "
       "-warmup and -flame. "
       "Recording needs perf with the sched tracepoints, and for -flame a kernel with CONFIG_SCHEDSTATS "
       "and the sched_stat_sleep tracepoint (the kernel engine needs neither). When standard error is a "
       "terminal, one line there says which engine runs as tracing starts (\"Tracing in the kernel (BPF) ...\" or "
       "\"Recording ...\"), and "
       "another as the analysis of a large trace starts. A recording's table is built from the "
       "recording read directly; one that holds what that reader does not take (compressed records, a "
       "recording written as a stream) is read through perf sched script instead, after a WARNING line "
       "naming the reason. Events the recorder lost are counted in one WARNING line after the table; a "
       "damaged recording, one perf sched script cannot read either, or a recording that filled its file "
       "system gives one ERROR line and status 1."},
  };
  // Three files under /run cover three separate needs of sched: the lock keeps a second run out,
  // the .dir file leads the next run to a killed run's leftover directory, and the .state file
  // holds the setting to restore. The XXXXXX in the temporary directory's name stands for
  // characters that differ from run to run.
  d.files = {
      {"/usr/lib/kavel_toolkit/",
       "The tool directory: the directory that holds the program, here as installed from the package. "
       "Below it, bin/third_party/ holds perf, sys_tools.zip (pidstat and strace, unpacked on the first "
       "process), arthas.tar.gz (the attach console, unpacked on the first java), stackcollapse.pl and "
       "flamegraph.pl."},
      {"$TMPDIR/kavel_sched.XXXXXX/",
       "The directory of one sched run (under /tmp when TMPDIR is unset), mode 0700: perf.data, the "
       "scheduler trace (with -flame the processed one), and for -flame perf.data.raw, the raw trace with "
       "call chains. Removed with what it holds when the analysis is done, on every way out; a /tmp/perf.data "
       "of the user's own is never touched."},
      {"/run/kavel_hostscope-sched.lock",
       "Held by the running sched; a second sched refuses while it is held, since both would switch the "
       "same scheduler statistics."},
      {"/run/kavel_hostscope-sched.dir",
       "While a sched run lives: the path of its directory, so that the next sched removes what a run "
       "killed with SIGKILL left there."},
      {"/run/kavel_hostscope-sched.state",
       "While a recording has scheduler statistics on: the value to restore should the run be killed; the "
       "next sched restores it first and says so in a NOTE line. Removed once restored."},
      {"/proc/sys/kernel/sched_schedstats", "Switched on for the length of a sched recording when it was off."},
  };
  // This assignment replaces the whole list, so it has to come before the line that extends one of
  // its entries.
  d.exit_statuses = common_statuses("scheduler statistics are switched back off");
  // Index 1 is the entry for status "1" in common_statuses. The added text starts with a space
  // because the entry already ends in a full stop. It repeats what the network note says about
  // Ctrl+C, so both have to change together.
  d.exit_statuses[1].text += " Also when the network view was ended with Ctrl+C (the terminal is restored first).";
  // Names carry their manual section, and each of the two programs lists the other, in section 8,
  // but not itself.
  d.see_also = {"perf-sched(1)", "perf-stat(1)", "pidstat(1)", "strace(1)", "ethtool(8)", "kavel_pmustat(8)"};
  return d;
}

}  // namespace docgen
