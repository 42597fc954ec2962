// The kernel's function names by address, as /proc/kallsyms lists them: the text symbols
// (types t, T, w, W) of the kernel and its modules, sorted by address, each address named by
// the nearest symbol at or below it.
//
// Contract:
//   - name(address) is "[unknown]" below the first symbol, and for every address when the
//     listing gave no addresses (all zero, as it does for a reader without the permission).
//   - Of symbols at the same address the first listed names it.
//   - Lines of another shape, and symbols of other types (data), are left out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace outside {

class kernel_symbols {
 public:
  // The symbols of a listing in the layout of /proc/kallsyms.
  static kernel_symbols from_text(std::string_view listing);
  // The running kernel's: /proc/kallsyms of this host (the addresses of the kernel that the
  // stacks were taken in, whatever host root the program reads its other files from); none
  // when it cannot be read.
  static kernel_symbols of_running_kernel();

  std::string name(std::uint64_t address) const;
  size_t size() const { return symbols_.size(); }

 private:
  struct symbol {
    std::uint64_t address;
    std::string name;
  };
  std::vector<symbol> symbols_;
};

}  // namespace outside
