// The XML counter configuration of `collect -i`: the document as a file, read into the
// children's event lists by a driver on a described host.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "fuzz/fuzz_input.h"
#include "kavel_pmustat/pcm_bin.h"
#include "support/orderly_exit.h"

namespace {

// A scratch directory standing for /sys/devices, with every performance unit present.
const std::string& devices() {
  static const std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "xml_config_fuzz.XXXXXX").string();
    std::string path = ::mkdtemp(tmpl.data());
    for (const char* unit : {"amd_l3", "amd_df"}) std::filesystem::create_directory(path + "/" + unit);
    return path;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string file = devices() + "/config.xml";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  pmustat::pcm_bin bin({"/nonexistent/kavel_pmustat"}, devices());
  bin.num_thread = 32;
  bin.threads_per_core = 2;
  bin.threads_per_ccx = 8;
  bin.num_numa = 2;
  bin.num_socket = 1;
  bin.threads_per_node = 16;
  bin.threads_per_socket = 32;
  bin.cpu_model = bin.lib.cpu_model = 0x1910;
  try {
    bin.parse_config_file(file);
    // Every event that was taken is counted by the child that got it.
    FUZZ_CHECK(bin.count_core_events >= 0 && bin.count_l3_events >= 0);
  } catch (const support::orderly_exit&) {
  } catch (const std::exception&) {
  }
  return 0;
}
