/*
 * Starts a real JVM from a JAR and hands it over once it is ready. The constructor makes a private
 * directory, then start() copies the cached JAR there, launches java and reads its output up to
 * the line "ready". The destructor stops the process before it deletes the directory. The build
 * cache is shared between test programs, while the directory and the process belong to one object.
 */
#include "harness/sleeping_jvm.h"

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace test_jvm {

namespace {

void build_or_throw(const std::vector<std::string>& argv) {
  outside::spawn_options o;
  o.search_path = true;
  o.in = outside::stream_mode::null;
  auto r = outside::run_capture(argv, o);
  if (r.status != 0) throw std::runtime_error(argv[0] + " failed: " + r.output);
}

// The JAR, built once per build tree and rebuilt when the source is newer: compiling takes
// longer than starting the JVM. Built aside and renamed into place, so test programs running
// at the same time never see half a file.
std::string cached_jar() {
  namespace fs = std::filesystem;
  const std::string source = std::string(TEST_SOURCE_DIR) + "/fixtures/jvm/SleepingTarget.java";
  const std::string cache = std::string(DIST_DIR) + "/../test_jvm_cache";
  const std::string jar = cache + "/SleepingTarget.jar";
  std::error_code ec;
  // If the JAR vanishes between the two checks, its time reads as the smallest possible, so it is
  // rebuilt; a missing source throws.
  if (fs::exists(jar, ec) && fs::last_write_time(jar, ec) >= fs::last_write_time(source)) return jar;
  fs::create_directories(cache);
  // Lies inside the cache directory so that the rename below stays on one filesystem and replaces
  // an older JAR in one step.
  std::string tmpl = cache + "/build.XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed in " + cache);
  try {
    build_or_throw({"javac", "-d", tmpl + "/classes", source});
    build_or_throw(
        {"jar", "--create", "--file", tmpl + "/t.jar", "--main-class", "SleepingTarget", "-C", tmpl + "/classes", "."});
    fs::rename(tmpl + "/t.jar", jar);
  } catch (...) {
    fs::remove_all(tmpl, ec);
    throw;
  }
  fs::remove_all(tmpl, ec);
  return jar;
}

}  // namespace

bool jdk_available() { return outside::which("java") && outside::which("javac") && outside::which("jar"); }

sleeping_jvm::sleeping_jvm(const options& opts) : jar_stem_(opts.jar_stem) {
  std::string tmpl = "/tmp/sleeping_jvm.XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  try {
    // The destructor does not run when the constructor throws, so a failed start has to remove the
    // directory here.
    start(opts);
  } catch (...) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    throw;
  }
}

void sleeping_jvm::start(const options& opts) {
  // Readable by the user the JVM may run under, writable by nobody but us.
  ::chmod(dir_.c_str(), 0755);
  const std::string jar = dir_ + "/" + jar_stem_ + ".jar";
  std::filesystem::copy_file(cached_jar(), jar);
  ::chmod(jar.c_str(), 0644);

  std::vector<std::string> argv;
  if (opts.run_as) {
    std::string id = std::to_string(*opts.run_as);
    // setpriv execs java in its own process, so pid() is the JVM's and signals reach it directly.
    argv = {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
  }
  for (const char* a : {"java", "-Xmx32m", "-XX:+UseSerialGC", "-XX:TieredStopAtLevel=1", "-jar"}) argv.push_back(a);
  argv.push_back(jar);
  outside::spawn_options o;
  o.search_path = true;
  o.in = outside::stream_mode::null;
  o.cwd = dir_;
  jvm_ = outside::child_process::start(argv, o);
  std::string line, seen;
  // Lines before "ready" are kept for the error text, used when the output ends first.
  while (jvm_.read_line(line)) {
    if (line == "ready") return;
    seen += line + "\n";
  }
  jvm_.wait();
  throw std::runtime_error("the JVM ended before it was ready: " + seen);
}

sleeping_jvm::~sleeping_jvm() {
  jvm_.send_signal(SIGTERM);
  jvm_.wait();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace test_jvm
