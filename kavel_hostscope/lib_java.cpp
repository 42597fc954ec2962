#include "kavel_hostscope/lib_java.h"

#include <signal.h>

#include <algorithm>
#include <iostream>

#include "outside_tools/child_process.h"
#include "outside_tools/environment.h"
#include "outside_tools/proc_files.h"
#include "outside_tools/report_sink.h"
#include "outside_tools/signals.h"
#include "outside_tools/sys_error.h"
#include "outside_tools/unpack.h"
#include "support/orderly_exit.h"

namespace {

std::optional<std::string> option_text(const cli::record& args, const std::string& dest) {
  if (!args.given(dest)) return std::nullopt;
  return args.text(dest);
}

// One install step: its output hidden, its errors on the terminal, its outcome not looked at
// (a later step or the console itself shows what went wrong).
void run_install_step(const std::vector<std::string>& argv, const std::string& cwd) {
  outside::spawn_options o;
  o.out = outside::stream_mode::null;
  o.err = outside::stream_mode::inherit;
  o.cwd = cwd;
  o.search_path = true;
  try {
    outside::run_and_wait(argv, o);
  } catch (const outside::sys_error&) {
  }
}

// Standard output of a tool, its errors on the terminal; empty when it cannot be started.
std::string output_of(const std::vector<std::string>& argv, bool search_path) {
  outside::spawn_options o;
  o.err = outside::stream_mode::inherit;
  o.search_path = search_path;
  try {
    return outside::run_capture(argv, o).output;
  } catch (const outside::sys_error&) {
    return {};
  }
}

}  // namespace

lib_java::lib_java(std::vector<std::string> argv)
    : argv_(std::move(argv)), base_path(outside::tool_base_dir(argv_.empty() ? "" : argv_[0])) {}

void lib_java::refuse(const std::string& message) {
  outside::report_sink().console(message + "\n");
  throw support::orderly_exit{support::status_failed};
}

void lib_java::java_main(const cli::record& args) {
  // All options are read first, so a record of another subcommand fails before any step.
  const auto java_home = option_text(args, "java_home");
  const auto pid = option_text(args, "pid");
  const auto command = option_text(args, "command");
  const auto select = option_text(args, "select");

  install_attach_tool();

  std::string jps_path = find_jps();
  if (java_home) jps_path = use_java_home(*java_home);
  if (jps_path.empty()) refuse("Error: Can not find JAVA_HOME, please set \\$JAVA_HOME bash env first.");

  mend_permissions();

  std::vector<std::string> launch{attach_tool_dir() + "/as.sh"};
  if (command) {
    launch.push_back("-c");
    launch.push_back(*command);
  }

  if (pid && !select) {
    auto ids = jps_fields(run_jps(jps_path), 0);
    if (std::find(ids.begin(), ids.end(), *pid) == ids.end()) refuse("Error: pid does not exist!");
    launch.push_back(*pid);
  } else if (select && !pid) {
    auto names = jps_fields(run_jps(jps_path), 1);
    if (std::find(names.begin(), names.end(), *select + ".jar") == names.end())
      refuse("Error: classname or JAR filename does not exist!");
    launch.push_back("--select");
    launch.push_back(*select);
  } else if (pid && select) {
    refuse("Error: Only one pid or classname or JAR filename can be specified!");
  } else if (!java_process_listed(run_ps(), outside::own_pid())) {
    refuse("Error: no available java process to attach.");
  }

  hand_over(launch);
}

void lib_java::install_attach_tool() const {
  // The unpacked directory stands for a finished install; later runs leave it alone. It
  // reaches its place whole, but the install script runs only there, since it records where
  // the console lies: a run killed before the script has ended leaves a console without that
  // record, which as.sh does not need, made runnable by the mend of the modes before every
  // launch.
  if (!outside::unpack_once(third_party_dir() + "/arthas.tar.gz", attach_tool_dir())) return;
  run_install_step({"bash", "./install-local.sh"}, attach_tool_dir());
  // Runnable by everyone, writable by the owner only: root runs this file.
  run_install_step({"chmod", "755", "as.sh"}, attach_tool_dir());
}

std::string lib_java::find_jps() { return outside::which("jps").value_or(""); }

std::string lib_java::use_java_home(const std::string& java_home) {
  if (!outside::path_exists(java_home + "/bin/java")) refuse("Error: The specified JAVA_HOME does not exist!");
  outside::set_env("JAVA_HOME", java_home);
  return java_home + "/bin/jps";
}

void lib_java::mend_permissions() const {
  // Every file of the attach tool readable and runnable, but writable by the owner only: root
  // runs it, so group or other write would let others replace it. Only the directory we
  // unpacked gets this mode; the rest of the tool base directory keeps the modes its owner
  // gave it (a private file stays private, a setuid program keeps its bit).
  outside::spawn_options o;
  o.err = outside::stream_mode::inherit;
  o.out = outside::stream_mode::inherit;
  o.search_path = true;
  try {
    outside::run_and_wait({"chmod", "-R", "755", attach_tool_dir()}, o);
  } catch (const outside::sys_error&) {
  }
}

std::string lib_java::run_jps(const std::string& jps_path) { return output_of({jps_path}, false); }

std::string lib_java::run_ps() { return output_of({"ps", "aux"}, true); }

void lib_java::hand_over(const std::vector<std::string>& launch_list) {
  std::cout.flush();
  // Ignored before the start, as system() does, so no interrupt falls between start and wait;
  // the console itself gets both signals at their defaults from child_process.
  outside::ignored_signals quiet({SIGINT, SIGQUIT});
  // The console owns the terminal and ends when its user says so; a stop of this program
  // only waits for it.
  auto opts = outside::inherit_all();
  opts.stops_with_run = false;
  auto console = outside::child_process::start(launch_list, opts);
  console.wait();
}
