// A scratch directory made the host root for the length of a test, in the test's own process:
// kernel files laid into it are what the programs' kernel-file reads find, with no mount
// namespace and no root rights. The previous host root comes back and the directory is
// removed when the object goes.
//
//   harness::host_root_dir root;
//   root.file("/proc/softirqs", "                    CPU0\n      NET_RX:          5\n");
//   EXPECT_EQ(outside::read_kernel_file("/proc/softirqs"), ...);
#pragma once

#include <string>
#include <string_view>

#include "harness/test_files.h"

namespace harness {

class host_root_dir {
 public:
  host_root_dir();
  ~host_root_dir();
  host_root_dir(const host_root_dir&) = delete;
  host_root_dir& operator=(const host_root_dir&) = delete;

  // The directory that stands for "/".
  const std::string& path() const { return dir_.path(); }
  // Writes `text` as the kernel file `kernel_path` (absolute, as on the host) below the
  // directory, making the directories above it.
  void file(std::string_view kernel_path, std::string_view text) const;

 private:
  temp_dir dir_{"kavel_root"};
  std::string previous_;
};

}  // namespace harness
