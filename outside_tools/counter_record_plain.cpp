#include "outside_tools/counter_record_plain.h"

#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace outside::plain_record {

using record_fields::field_kind;
using record_fields::fits_whole;
using record_fields::kind_of;
using record_fields::number_texts;

namespace {

// The closing quote of a string whose text starts at `p`, or nullptr when the string holds an
// escape, a control character or a byte beyond ASCII, or does not end before `end`. `wide` scans
// sixteen bytes at a time where the processor can; the plain scan must give the same answers.
template <bool wide>
inline const char* closing_quote(const char* p, const char* end) {
#if defined(__SSE2__)
  if constexpr (wide) {
    // Up to the first quote, backslash, control character or byte beyond ASCII (those last two
    // are the bytes below 0x20 as signed bytes).
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
    while (end - p >= 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      __m128i stop =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), _mm_cmplt_epi8(v, space));
      int mask = _mm_movemask_epi8(stop);
      if (mask != 0) {
        p += __builtin_ctz(static_cast<unsigned>(mask));
        break;
      }
      p += 16;
    }
  }
#endif
  for (; p != end; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (c == '"') return p;
    if (c == '\\' || c < 0x20 || c >= 0x80) return nullptr;
  }
  return nullptr;
}

template <bool wide>
std::optional<size_t> string_end_of(std::string_view text) {
  const char* quote = closing_quote<wide>(text.data(), text.data() + text.size());
  if (!quote) return std::nullopt;
  return static_cast<size_t>(quote - text.data());
}

// The lines of the counting tool are one flat object of plain strings and numbers. Such a line
// is read here in one pass, without building a document. Whatever this reader is not sure to
// read exactly as the JSON parser does (escapes, bytes beyond ASCII, nested values, negative
// numbers, exponents, long numbers, a field whose number does not fit, any other layout) makes
// it give up, and the line goes to the JSON parser; a line it accepts is valid JSON and gives
// the record the JSON parser gives.
class plain_line {
 public:
  // Texts of numbers are laid out in `texts`; the other texts of the record refer to `s`.
  plain_line(std::string_view s, number_texts* texts) : p_(s.data()), end_(s.data() + s.size()), texts_(texts) {}

  // The text as a number when it is decimal digits with at most one point between them and at
  // most 15 digits in all: their whole number and a power of ten are then exact doubles, and
  // their quotient is the correctly rounded value, as any exact parser reads it. The bytes up to
  // `limit` beyond the text may be read; a digit right after the text makes it no number (a text
  // in a line ends before its quote).
  static std::optional<double> plain_decimal(std::string_view text, const char* limit) {
    plain_line in(std::string_view(text.data(), static_cast<size_t>(limit - text.data())), nullptr);
    const char* const end = text.data() + text.size();
    unsigned long long m = 0;
    // Runs of eight digits at a time; a count past 15 is refused whatever it is.
    const int whole_digits = in.digits(m, 16);
    if (whole_digits == 0 || whole_digits > 15) return std::nullopt;
    int fraction_digits = 0;
    if (in.p_ < end && *in.p_ == '.') {
      ++in.p_;
      fraction_digits = in.digits(m, 16 - whole_digits);
      if (fraction_digits == 0) return std::nullopt;
    }
    if (in.p_ != end || whole_digits + fraction_digits > 15) return std::nullopt;
    return static_cast<double>(m) / tens[fraction_digits];
  }
  static std::optional<double> plain_decimal(std::string_view text) {
    return plain_decimal(text, text.data() + text.size());
  }

  // True when the whole line was read into `r`; false sends the line to the JSON parser. The
  // line's layout is noted in `learn` for read_known.
  bool read(counter_record& r, record_layout& learn) {
    learn.known = false;
    learn.size = 0;
    const char* lead = p_;  // where the text before the next value begins
    skip_blank();
    if (!take('{')) return false;
    skip_blank();
    if (!take('}')) {
      for (;;) {
        std::string_view key;
        if (!string(key)) return false;
        // The counting tool writes `"key" : value, "key" : ...`: those separators are taken in
        // one step, anything else blank by blank.
        if (ahead(" : ")) {
          p_ += 3;
          skip_blank();
        } else {
          skip_blank();
          if (!take(':')) return false;
          skip_blank();
        }
        const field_kind kind = kind_of(key);
        note_field(learn, std::string_view(lead, static_cast<size_t>(p_ - lead)), key, kind);
        value v;
        if (!read_value(v) || !record_fields::take(r, kind, key, v, *texts_)) return false;
        lead = p_;
        if (ahead(", \"")) {
          p_ += 2;
          continue;
        }
        skip_blank();
        if (take('}')) break;
        if (!take(',')) return false;
        skip_blank();
      }
    }
    skip_blank();
    if (p_ != end_) return false;
    learn.tail.assign(lead, static_cast<size_t>(end_ - lead));
    learn.known = true;
    return true;
  }

  // Reads the line in the layout of an earlier one; false when it differs from it in anything
  // but its values, or when reading in one pass would give up on it (`r` then holds part of the
  // line).
  bool read_known(counter_record& r, const record_layout& layout) {
    for (size_t i = 0; i < layout.size; ++i) {
      const auto& f = layout.fields[i];
      if (!text_ahead(f.lead)) return false;
      p_ += f.lead.size();
      value v;
      if (!read_value(v) || !record_fields::take(r, f.kind, f.key, v, *texts_)) return false;
    }
    return text_ahead(layout.tail) && p_ + layout.tail.size() == end_;
  }

 private:
  static constexpr double tens[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                    1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

  // A value as this reader reads it, taken by record_fields::take.
  struct value {
    enum { a_text, a_number, other } kind = other;
    std::string_view s;
    double d = 0;
    const char* limit = nullptr;  // the end of the line: a plain decimal may look that far

    [[gnu::always_inline]] bool text(std::string_view& out, std::string& storage) const {
      out = {};
      if (kind == a_text) {
        out = s;
        return true;
      }
      if (kind == a_number) {
        if (!text_of_number(d, storage)) return false;
        out = storage;
      }
      return true;
    }
    [[gnu::always_inline]] std::optional<double> number() const {
      if (kind == a_number) return d;
      if (kind == a_text) return number_in_text(s);
      return std::nullopt;
    }
    [[gnu::always_inline]] std::optional<double> decimal(std::string_view of) const {
      return kind == a_text ? plain_line::plain_decimal(of, limit) : plain_line::plain_decimal(of);
    }
  };

  void skip_blank() {
    constexpr unsigned long long blanks = 1ull << ' ' | 1ull << '\t' | 1ull << '\n' | 1ull << '\r';
    while (p_ != end_ && static_cast<unsigned char>(*p_) <= ' ' && (blanks >> static_cast<unsigned char>(*p_) & 1))
      ++p_;
  }
  // Whether the text goes on with `next`.
  bool text_ahead(std::string_view next) const {
    const size_t n = next.size();
    if (static_cast<size_t>(end_ - p_) < n) return false;
    if (n < 8) return std::memcmp(p_, next.data(), n) == 0;
    // Eight bytes at a time, the last eight overlapping the ones before: a lead is a key and its
    // separators, ten to twenty bytes, and a call to memcmp cost more than the comparing.
    auto eight = [](const char* at) {
      std::uint64_t v;
      std::memcpy(&v, at, 8);
      return v;
    };
    for (size_t i = 0; i + 8 < n; i += 8)
      if (eight(p_ + i) != eight(next.data() + i)) return false;
    return eight(p_ + n - 8) == eight(next.data() + n - 8);
  }
  static void note_field(record_layout& layout, std::string_view lead, std::string_view key, field_kind kind) {
    if (layout.size == layout.fields.size()) layout.fields.emplace_back();
    auto& f = layout.fields[layout.size++];
    f.lead.assign(lead);
    f.key.assign(key);
    f.kind = kind;
  }
  // Whether the text goes on with the three characters of `next`.
  bool ahead(const char (&next)[4]) const { return end_ - p_ >= 3 && std::memcmp(p_, next, 3) == 0; }
  bool take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // A string without escapes, control characters or bytes beyond ASCII.
  bool string(std::string_view& out) {
    if (!take('"')) return false;
    const char* quote = closing_quote<true>(p_, end_);
    if (!quote) return false;
    out = std::string_view(p_, static_cast<size_t>(quote - p_));
    p_ = quote + 1;
    return true;
  }

  // Appends the digits that follow to `m` (wrapping past 19 of them, which callers refuse) and
  // returns how many there were, up to `most` and then whatever run of eight was started.
  int digits(unsigned long long& m, int most) {
    int n = 0;
    // Eight bytes at a time while eight remain: the counting tool prints nanoseconds, nine
    // decimals and six, so most runs end inside the first or second load.
    while (std::endian::native == std::endian::little && n < most && end_ - p_ >= 8) {
      std::uint64_t eight;
      std::memcpy(&eight, p_, 8);
      int run = leading_digits(eight);
      if (run == 8) {
        m = m * 100000000 + eight_digit_value(eight);
        p_ += 8;
        n += 8;
        continue;
      }
      if (run > most - n) break;  // the one-by-one loop below stops at `most`
      if (run > 0) {
        // The run moved to the end of the eight bytes behind '0's: the same value.
        const int pad = 8 - run;
        const std::uint64_t padded = (eight << (8 * pad)) | (0x3030303030303030 >> (8 * run));
        static constexpr unsigned long long scale[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};
        m = m * scale[run] + eight_digit_value(padded);
        p_ += run;
        n += run;
      }
      return n;
    }
    for (; n < most && p_ != end_ && digit(*p_); ++p_, ++n) m = m * 10 + static_cast<unsigned>(*p_ - '0');
    return n;
  }

  // How many of eight bytes, read in little-endian order, are ASCII digits before the first
  // other byte.
  static int leading_digits(std::uint64_t v) {
    // Per byte, v ^ '0' is below 10 exactly for a digit; adding 0x76 sets the high bit of the
    // others (a byte of 0x8a or more carries into the next, but that byte is flagged by its
    // own high bit already, and only the first flagged byte counts).
    const std::uint64_t x = v ^ 0x3030303030303030;
    const std::uint64_t flagged = ((x + 0x7676767676767676) | x) & 0x8080808080808080;
    return flagged == 0 ? 8 : std::countr_zero(flagged) / 8;
  }

  // The value of eight ASCII digits, the first byte the most significant digit.
  static std::uint64_t eight_digit_value(std::uint64_t v) {
    v -= 0x3030303030303030;
    v = (v * 10) + (v >> 8);  // pairs of digits
    return (((v & 0x000000FF000000FF) * 0x000F424000000064) +
            (((v >> 16) & 0x000000FF000000FF) * 0x0000271000000001)) >>
           32;
  }

  // digits [ . digits ], at most 18 digits before the point and 19 in all, no leading zero.
  bool number(double& out) {
    const char* begin = p_;
    // The digits, the point left out, as a whole number: exact while there are at most 19.
    unsigned long long m = 0;
    int whole_digits = 0;
    if (*p_ == '0') {
      ++p_;
      whole_digits = 1;
    } else {
      whole_digits = digits(m, 19);
    }
    if (whole_digits > 18) return false;
    int fraction_digits = 0;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      fraction_digits = digits(m, 20);
      if (fraction_digits == 0) return false;
    }
    if (whole_digits + fraction_digits > 19) return false;
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E' || digit(*p_))) return false;
    if (whole_digits + fraction_digits <= 15) {
      // The digits as a whole number below 2^53 and a power of ten up to 10^15 are both
      // exact doubles, so their quotient is the correctly rounded value of the text.
      out = static_cast<double>(m) / tens[fraction_digits];
      return true;
    }
    auto [next, ec] = std::from_chars(begin, p_, out);
    return ec == std::errc() && next == p_;
  }

  bool word(std::string_view w) {
    if (static_cast<size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }

  [[gnu::always_inline]] bool read_value(value& v) {
    if (p_ == end_) return false;
    v.limit = end_;
    char c = *p_;
    if (c == '"') {
      v.kind = value::a_text;
      return string(v.s);
    }
    if (digit(c)) {
      v.kind = value::a_number;
      return number(v.d);
    }
    v.kind = value::other;
    return word("true") || word("false") || word("null");
  }

  const char* p_;
  const char* end_;
  number_texts* texts_;
};

}  // namespace

std::optional<double> number_in_text(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string text(s);
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(begin, &end);
  if (end == begin || errno == ERANGE || static_cast<size_t>(end - begin) != text.size()) return std::nullopt;
  return v;
}

bool text_of_number(double d, std::string& out) {
  if (!fits_whole(d)) return false;
  auto w = static_cast<long long>(d);
  out = static_cast<double>(w) == d ? std::to_string(w) : std::to_string(d);
  return true;
}

std::optional<double> plain_decimal(std::string_view text) { return plain_line::plain_decimal(text); }

void reset(counter_record& r) {
  r.counter_value = {};
  r.counter_number.reset();
  r.event = {};
  r.interval.reset();
  r.event_runtime.reset();
  r.pcnt_running.reset();
  r.aggregate_number.reset();
  r.label_kind = {};
  r.label = {};
  r.out_of_range.clear();
}

bool read(std::string_view line, counter_record& r, number_texts& texts, record_layout& layout) {
  reset(r);
  if (layout.known) {
    if (plain_line(line, &texts).read_known(r, layout)) return true;
    reset(r);
  }
  return plain_line(line, &texts).read(r, layout);
}

std::optional<size_t> string_end(std::string_view text) { return string_end_of<true>(text); }

std::optional<size_t> string_end_portable(std::string_view text) { return string_end_of<false>(text); }

}  // namespace outside::plain_record
