// Divisions that tolerate a missing divisor, for figures worked out from counts that may be
// zero (a counter that did not run, an interval with no events).
#pragma once

#include "support/cell.h"

namespace support {

// Division of plain numbers: 0.0 when b is 0, else a / b (a non-finite b divides as usual). For
// arithmetic that works in doubles throughout.
inline double ratio_or_zero(double a, double b) { return b == 0 ? 0.0 : a / b; }

// Division of a report value: the whole number 0 when b is 0, else the fraction a / b (a
// non-finite b divides as usual). It differs from ratio_or_zero only in the kind of its zero,
// and on purpose: a row keeps that kind to its output, so a missing divisor shows as "0" while
// a real quotient of zero shows as "0.00" (text) or "0.0" (CSV).
inline cell safe_div(double a, double b) {
  if (b == 0) return whole{0};
  return a / b;
}

}  // namespace support
