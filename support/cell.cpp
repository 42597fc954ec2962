/*
 * Widens a cell to double; whole numbers beyond 2^53 may be rounded.
 */
#include "support/cell.h"

namespace support {

double as_double(const cell& c) {
  if (auto w = std::get_if<whole>(&c)) return static_cast<double>(*w);
  if (auto d = std::get_if<double>(&c)) return *d;
  return 0.0;
}

}  // namespace support
