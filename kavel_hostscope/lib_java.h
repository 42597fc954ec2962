// The java analyser of kavel_hostscope. It installs the attach console below the tool base
// directory on first use, finds the JDK's jps, checks the JVM the user chose (by process id
// with -p, by JAR name with -s) or, without a choice, that some Java process runs, and then
// hands the terminal to the console's launcher as.sh until it ends. The Java diagnostics
// themselves are the console's work.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "support/cli.h"

class lib_java {
 public:
  // Records the argument list (item 0: the program path); starts nothing, touches no file.
  explicit lib_java(std::vector<std::string> argv);

  // Runs the java subcommand with its parsed options (java_home, pid, command, select) and
  // returns when the attach console has ended. Every refusal prints one "Error: ..." line and
  // ends the program through the orderly exit with status 0. A record without these options
  // throws cli::missing_option before anything is done.
  void java_main(const cli::record& args);

  // Field `index` (0-based) of every line of jps output that has any field; "" for a line
  // with fewer fields. Fields are separated by runs of blanks or tabs. Lines without any field
  // name no JVM and give nothing, so an empty text never matches.
  static std::vector<std::string> jps_fields(const std::string& jps_output, size_t index);

  // Whether `ps aux` output shows a Java process: a line holding "java" and neither "grep"
  // nor "kavel_hostscope" (case-sensitive, anywhere in the line). The line of process `self`
  // (second field) never counts, whatever name this program was started under.
  static bool java_process_listed(const std::string& ps_output, pid_t self);

 private:
  [[noreturn]] static void refuse(const std::string& message);

  void install_attach_tool() const;
  static std::string find_jps();
  // With -d: takes JAVA_HOME from the option and returns the jps inside it.
  static std::string use_java_home(const std::string& java_home);
  void mend_permissions() const;
  static std::string run_jps(const std::string& jps_path);
  static std::string run_ps();
  // Starts the console and waits for it, with SIGINT and SIGQUIT ignored here meanwhile.
  static void hand_over(const std::vector<std::string>& launch_list);

  std::string third_party_dir() const { return base_path + "/bin/third_party"; }
  std::string attach_tool_dir() const { return third_party_dir() + "/arthas"; }

  std::vector<std::string> argv_;
  std::string base_path;  // the tool base directory
};
