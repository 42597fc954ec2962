// A small JVM that a test starts and attaches to. Its main thread sleeps in
// SleepingTarget.holdStill() until the object goes out of scope, which stops the JVM (SIGTERM,
// so it removes its own perf-data file) and reaps it.
//
// The class comes from TEST_SOURCE_DIR/fixtures/jvm/SleepingTarget.java, compiled with javac
// and packed with jar (once per build tree), copied as "<jar_stem>.jar" into a private
// directory and run with `java -jar`, so jps names the JVM by that JAR file. The constructor returns once the main
// thread runs.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "outside_tools/child_process.h"

namespace test_jvm {

// Whether java, javac and jar are on the search path.
bool jdk_available();

class sleeping_jvm {
 public:
  struct options {
    std::string jar_stem = "sleeping-target";
    std::optional<uid_t> run_as;  // user (and group of the same number) the JVM runs under
  };
  // Throws std::runtime_error with the tools' output when the JVM cannot be built or started.
  explicit sleeping_jvm(const options& opts);
  ~sleeping_jvm();
  sleeping_jvm(const sleeping_jvm&) = delete;
  sleeping_jvm& operator=(const sleeping_jvm&) = delete;

  pid_t pid() const { return jvm_.pid(); }
  std::string pid_text() const { return std::to_string(jvm_.pid()); }
  const std::string& jar_stem() const { return jar_stem_; }

 private:
  void start(const options& opts);

  std::string dir_;
  std::string jar_stem_;
  outside::child_process jvm_;
};

}  // namespace test_jvm
