// Helpers shared by the fuzz targets: the input cut into lines or items.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/strings.h"

namespace fuzz_input {

inline std::string_view text(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// The input cut at `sep`; the last piece is kept even when empty.
inline std::vector<std::string> pieces(std::string_view input, char sep) {
  return support::to_strings(support::split(input, sep));
}

// Stops the target at once with a message: a property that must hold did not.
[[noreturn]] inline void broken(const char* what) {
  __builtin_fprintf(stderr, "property broken: %s\n", what);
  __builtin_trap();
}

#define FUZZ_CHECK(cond)                      \
  do {                                        \
    if (!(cond)) ::fuzz_input::broken(#cond); \
  } while (0)

}  // namespace fuzz_input
