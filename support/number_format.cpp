#include "support/number_format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "support/strings.h"

namespace support {

void append_shortest_repr(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "nan";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  // Shortest round-trip digits in scientific form ("-d.ddde+XX"), then laid out by the
  // exponent. Everything stays in stack buffers: reports write millions of these.
  char sci[64];
  auto res = std::to_chars(sci, sci + sizeof sci - 1, v, std::chars_format::scientific);
  *res.ptr = '\0';
  const char* p = sci;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[32];
  size_t n = 0;
  for (; p < res.ptr && *p != 'e'; ++p)
    if (*p != '.') digits[n++] = *p;
  int exp = std::atoi(p + 1);
  while (n > 1 && digits[n - 1] == '0') --n;

  if (exp < -4 || exp >= 16) {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits + 1, n - 1);
    }
    char ebuf[16];
    int len = std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    out.append(ebuf, static_cast<size_t>(len));
    return;
  }
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, n);
    return;
  }
  size_t int_len = static_cast<size_t>(exp) + 1;
  if (n <= int_len) {
    out.append(digits, n);
    out.append(int_len - n, '0');
    out += ".0";
  } else {
    out.append(digits, int_len);
    out += '.';
    out.append(digits + int_len, n - int_len);
  }
}

std::string shortest_repr(double v) {
  std::string out;
  append_shortest_repr(out, v);
  return out;
}

namespace {

// printf("%.2f") of a value below 10^13 in magnitude, without the general conversion: the
// hundredths are v * 100 rounded to a whole number. That product, below 10^15 < 2^50, is the
// double nearest the exact product, and every midpoint k + 0.5 in its range is a double too; so
// the exact product can lie beyond a midpoint from it only if it is that midpoint itself, and
// otherwise both round to the same whole number. A product that lands on a midpoint leaves the
// rounding to the exact value and is refused. It is told by exact steps only (doubling and
// floor), which the compiler cannot fuse with the product into one rounding. The sign is
// printed for every negative value, as printf prints "-0.00".
bool append_small_fixed2(std::string& out, double v) {
  const double a = std::fabs(v);
  if (!(a < 1e13)) return false;  // also nan
  const double scaled = a * 100;
  const double twice = scaled * 2;
  if (std::floor(twice) == twice && std::floor(scaled) != scaled) return false;
  const double whole = std::nearbyint(scaled);
  auto hundredths = static_cast<unsigned long long>(whole);
  char buf[24];
  char* end = buf + sizeof buf;
  char* p = end;
  *--p = static_cast<char>('0' + hundredths % 10);
  *--p = static_cast<char>('0' + hundredths / 10 % 10);
  *--p = '.';
  hundredths /= 100;
  do {
    *--p = static_cast<char>('0' + hundredths % 10);
    hundredths /= 10;
  } while (hundredths != 0);
  if (std::signbit(v)) *--p = '-';
  out.append(p, end);
  return true;
}

}  // namespace

void append_fixed2(std::string& out, double v) {
  // The trees of the pipeline breakdown print tens of these per sample.
  if (append_small_fixed2(out, v)) return;
  char buf[512];
  // to_chars rounds the exact binary value to nearest, ties to even, as printf does in the
  // default rounding mode, and is several times faster. Values too long for the buffer, and
  // inf and nan, take printf's path.
  if (std::isfinite(v)) {
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
    if (res.ec == std::errc{}) {
      out.append(buf, res.ptr);
      return;
    }
  }
  int len = std::snprintf(buf, sizeof buf, "%.2f", v);
  out.append(buf, static_cast<size_t>(len));
}

std::string fixed2(double v) {
  std::string out;
  append_fixed2(out, v);
  return out;
}

std::optional<long long> parse_whole(std::string_view text) {
  if (text.empty()) return std::nullopt;
  size_t start = (text[0] == '-' || text[0] == '+') ? 1 : 0;
  if (start == text.size()) return std::nullopt;
  for (size_t i = start; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  long long v = 0;
  std::string_view digits = text.substr(start);
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (res.ec != std::errc{}) return std::nullopt;
  return text[0] == '-' ? -v : v;
}

std::optional<long long> parse_whole_between_blanks(std::string_view text) {
  return parse_whole(trim(text, white_space));
}

std::optional<double> parse_number(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r'))
    text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double v = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ec != std::errc{} || res.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace support
