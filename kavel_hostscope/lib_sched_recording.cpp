#include "kavel_hostscope/lib_sched_recording.h"

#include <event-parse.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <climits>
#include <cstring>

#include "outside_tools/byte_cursor.h"

namespace {

using outside::byte_cursor;
using lib = lib_sched;

constexpr std::uint64_t no_time = ~0ULL;

// The fields each kind needs, by the names the kernel's formats give them. A fork's pid= is
// its parent_pid field, as the format's own print line says.
const std::array<const char*, 4>& field_names(lib::trace_kind kind) {
  static const std::array<const char*, 4> none{}, wakeup{"comm", "pid", "target_cpu"},
      runtime{"comm", "pid", "runtime"}, switched{"prev_comm", "prev_pid", "next_comm", "next_pid"},
      migration{"comm", "pid", "orig_cpu", "dest_cpu"}, fork{"parent_comm", "parent_pid", "child_pid"},
      wait{"comm", "pid"};
  switch (kind) {
    case lib::trace_kind::wakeup:
      return wakeup;
    case lib::trace_kind::runtime:
      return runtime;
    case lib::trace_kind::context_switch:
      return switched;
    case lib::trace_kind::migration:
      return migration;
    case lib::trace_kind::fork:
      return fork;
    case lib::trace_kind::wait:
      return wait;
    default:
      return none;
  }
}

// The samples' layout up to RAW, in the order the kernel writes the parts.
struct sample_parts {
  std::uint64_t time = no_time;
  std::uint32_t cpu = 0, pid = 0, tid = 0;
  std::span<const unsigned char> raw;
};

// The tracepoint's name from its format text ("name: sched_switch" on the first line).
std::string_view format_name(std::string_view format) {
  std::string_view line = format.substr(0, format.find('\n'));
  constexpr std::string_view label = "name: ";
  if (line.substr(0, label.size()) != label) return {};
  line.remove_prefix(label.size());
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// Whether a format's text is the kernel's plain shape: printable lines, and each field line
// "\tfield:<declaration>;\toffset:N;\tsize:N;\tsigned:N;" with a declaration of words, stars
// and sized or empty brackets. libtraceevent's tokenizer reads past the end of a declaration
// cut short (a NUL inside, a bracket left open) and crashes, so only this shape reaches it.
bool plain_format(std::string_view text) {
  for (char c : text)
    if ((c < ' ' || c > '~') && c != '\n' && c != '\t') return false;
  auto digits = [](std::string_view& s) {
    size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    s.remove_prefix(n);
    return n > 0;
  };
  auto part = [&](std::string_view& s, std::string_view label) {
    if (s.substr(0, label.size()) != label) return false;
    s.remove_prefix(label.size());
    if (!digits(s) || s.empty() || s.front() != ';') return false;
    s.remove_prefix(1);
    return true;
  };
  constexpr std::string_view field = "\tfield:";
  for (size_t at = 0; at < text.size();) {
    size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.substr(0, field.size()) != field) continue;
    line.remove_prefix(field.size());
    size_t semi = line.find(';');
    if (semi == std::string_view::npos || semi == 0) return false;
    bool open = false;
    for (char c : line.substr(0, semi)) {
      bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      if (c == '[') {
        if (open) return false;
        open = true;
      } else if (c == ']') {
        if (!open) return false;
        open = false;
      } else if (open ? !(c >= '0' && c <= '9') : !(word || c == ' ' || c == '*')) {
        return false;
      }
    }
    if (open) return false;
    line.remove_prefix(semi + 1);
    if (!part(line, "\toffset:") || !part(line, "\tsize:")) return false;
    if (!line.empty() && !part(line, "\tsigned:")) return false;
    if (!line.empty()) return false;
  }
  return true;
}

// The tracepoint's id from its format text ("ID: 372" on the second line); ~0 when absent.
std::uint64_t format_id(std::string_view format) {
  constexpr std::string_view label = "\nID: ";
  size_t at = format.find(label);
  std::uint64_t id = ~0ULL;
  if (at == std::string_view::npos) return id;
  const char* begin = format.data() + at + label.size();
  std::from_chars(begin, format.data() + format.size(), id);
  return id;
}

bool has(std::uint64_t type, std::uint64_t bit) { return (type & bit) != 0; }

void skip_read_values(byte_cursor& in, std::uint64_t read_format) {
  const char* what = "a sample's counter values";
  std::uint64_t per_value =
      1 + (has(read_format, PERF_FORMAT_ID) ? 1 : 0) + (has(read_format, PERF_FORMAT_LOST) ? 1 : 0);
  std::uint64_t times = (has(read_format, PERF_FORMAT_TOTAL_TIME_ENABLED) ? 1 : 0) +
                        (has(read_format, PERF_FORMAT_TOTAL_TIME_RUNNING) ? 1 : 0);
  if (!has(read_format, PERF_FORMAT_GROUP)) {
    in.skip(8 * (per_value + times), what);
    return;
  }
  auto nr = in.number<std::uint64_t>(what);
  in.skip(8 * times, what);
  if (nr > in.left() / (8 * per_value)) throw byte_cursor::past_end(std::string(what) + " run past the end");
  in.skip(nr * 8 * per_value, what);
}

sample_parts read_sample(std::span<const unsigned char> record, std::uint64_t type, std::uint64_t read_format) {
  byte_cursor in(record.subspan(sizeof(perf_event_header)));
  sample_parts s;
  const char* what = "a sample";
  if (has(type, PERF_SAMPLE_IDENTIFIER)) in.skip(8, what);
  if (has(type, PERF_SAMPLE_IP)) in.skip(8, what);
  if (has(type, PERF_SAMPLE_TID)) {
    s.pid = in.number<std::uint32_t>(what);
    s.tid = in.number<std::uint32_t>(what);
  }
  if (has(type, PERF_SAMPLE_TIME)) s.time = in.number<std::uint64_t>(what);
  if (has(type, PERF_SAMPLE_ADDR)) in.skip(8, what);
  if (has(type, PERF_SAMPLE_ID)) in.skip(8, what);
  if (has(type, PERF_SAMPLE_STREAM_ID)) in.skip(8, what);
  if (has(type, PERF_SAMPLE_CPU)) {
    s.cpu = in.number<std::uint32_t>(what);
    in.skip(4, what);
  }
  if (has(type, PERF_SAMPLE_PERIOD)) in.skip(8, what);
  if (has(type, PERF_SAMPLE_READ)) skip_read_values(in, read_format);
  if (has(type, PERF_SAMPLE_CALLCHAIN)) {
    auto nr = in.number<std::uint64_t>("a sample's call chain");
    if (nr > in.left() / 8) throw byte_cursor::past_end("a sample's call chain runs past the end");
    in.skip(nr * 8, what);
  }
  // What follows RAW does not move it, so later parts are not read.
  if (has(type, PERF_SAMPLE_RAW)) {
    auto size = in.number<std::uint32_t>("a sample's tracepoint record");
    s.raw = in.take(size, "a sample's tracepoint record");
  }
  return s;
}

// The time in the sample-id trailer of a record other than a sample, read from its end.
std::uint64_t trailer_time(std::span<const unsigned char> record, std::uint64_t type) {
  if (!has(type, PERF_SAMPLE_TIME)) return no_time;
  size_t after = (has(type, PERF_SAMPLE_ID) ? 1 : 0) + (has(type, PERF_SAMPLE_STREAM_ID) ? 1 : 0) +
                 (has(type, PERF_SAMPLE_CPU) ? 1 : 0) + (has(type, PERF_SAMPLE_IDENTIFIER) ? 1 : 0);
  size_t before = has(type, PERF_SAMPLE_TID) ? 1 : 0;
  size_t trailer = 8 * (after + 1 + before);
  if (record.size() < sizeof(perf_event_header) + trailer)
    throw sched_recording::damaged("a record is too short for its sample id");
  std::uint64_t time;
  std::memcpy(&time, record.data() + record.size() - 8 * (after + 1), sizeof time);
  return time;
}

std::uint64_t last_u64(std::span<const unsigned char> record) {
  std::uint64_t v;
  std::memcpy(&v, record.data() + record.size() - 8, sizeof v);
  return v;
}

}  // namespace

sched_recording::sched_recording(outside::recording_file file) : file_(std::move(file)), tep_(tep_alloc(), tep_free) {
  if (!tep_) throw std::bad_alloc();
  // The library's own complaints about a format would reach the user's terminal unasked;
  // what matters of them is said in the one line of unsupported or damaged.
  tep_set_loglevel(TEP_LOG_NONE);
  read_tracing_data();
  read_decoders();
}

sched_recording::~sched_recording() = default;

void sched_recording::read_tracing_data() {
  auto section = file_.feature(outside::recording_file::feature_tracing_data);
  if (!section) throw unsupported("it holds no tracing data");
  byte_cursor in(*section);
  const char* what = "the tracing data";
  try {
    static constexpr unsigned char magic[] = {23, 8, 68, 't', 'r', 'a', 'c', 'i', 'n', 'g'};
    auto head = in.take(sizeof magic, what);
    if (std::memcmp(head.data(), magic, sizeof magic) != 0) throw damaged("the tracing data has no magic");
    std::string_view version = in.text("the tracing data's version");
    auto big_endian = in.number<std::uint8_t>(what);
    auto long_size = in.number<std::uint8_t>(what);
    auto page_size = in.number<std::uint32_t>(what);
    if (big_endian != (std::endian::native == std::endian::big ? 1 : 0))
      throw unsupported("its tracing data is of the other byte order");
    tep_set_file_bigendian(tep_.get(), big_endian ? TEP_BIG_ENDIAN : TEP_LITTLE_ENDIAN);
    tep_set_local_bigendian(tep_.get(), std::endian::native == std::endian::big ? TEP_BIG_ENDIAN : TEP_LITTLE_ENDIAN);
    tep_set_long_size(tep_.get(), long_size);
    tep_set_page_size(tep_.get(), static_cast<int>(page_size));

    // The two headers of the kernel's ring buffer describe nothing the samples use.
    for (const char* name : {"header_page", "header_event"}) {
      if (in.text(what) != name) throw damaged(std::string("the tracing data has no ") + name);
      in.skip(in.number<std::uint64_t>(what), what);
    }
    // Every format's id is kept: an attribute of a tracepoint the tracing data does not
    // describe is a file that contradicts itself, not one of events to pass over.
    auto keep_id = [this](std::string_view text) {
      if (auto id = format_id(text); id != ~0ULL) format_ids_.push_back(id);
    };
    auto ftrace_formats = in.number<std::uint32_t>(what);
    for (std::uint32_t i = 0; i < ftrace_formats; ++i) {
      auto bytes = in.take(in.number<std::uint64_t>(what), "an ftrace format");
      keep_id(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    auto systems = in.number<std::uint32_t>(what);
    for (std::uint32_t i = 0; i < systems; ++i) {
      std::string system(in.text("a tracepoint system's name"));
      auto formats = in.number<std::uint32_t>(what);
      for (std::uint32_t j = 0; j < formats; ++j) {
        auto bytes = in.take(in.number<std::uint64_t>(what), "a tracepoint format");
        std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        keep_id(text);
        if (system != "sched" || lib_sched::tracepoint_kind(format_name(text)) == lib_sched::trace_kind::none) continue;
        // Only the fields are read: the print line (a small C expression) is what the dump
        // formats with and is of no use here, and its parser is the part of the library a
        // damaged text can lead astray. Without it the event is kept, marked as unprintable.
        text = text.substr(0, text.find("\nprint fmt:"));
        // A format libtraceevent cannot read, or one not of the plain shape, leaves its
        // tracepoint unknown; whether that matters is decided by the attributes that name it.
        if (!plain_format(text) || tep_parse_event(tep_.get(), text.data(), text.size(), system.c_str()) != 0)
          unreadable_formats_.push_back(format_id(text));
      }
    }
    // The parts after the formats (the kernel's symbols, the print formats of its messages,
    // and from version 0.6 on the names of the tasks) describe nothing the table uses; their
    // lengths are checked all the same, so that one pointing past the end is found as damage.
    in.skip(in.number<std::uint32_t>(what), "the tracing data's kernel symbols");
    in.skip(in.number<std::uint32_t>(what), "the tracing data's print formats");
    int major = 0, minor = 0;
    auto dot = version.find('.');
    std::from_chars(version.data(), version.data() + version.size(), major);
    if (dot != std::string_view::npos)
      std::from_chars(version.data() + dot + 1, version.data() + version.size(), minor);
    if (major > 0 || minor >= 6) in.skip(in.number<std::uint64_t>(what), "the tracing data's task names");
  } catch (const byte_cursor::past_end& e) {
    throw damaged(e.what());
  }
  std::sort(format_ids_.begin(), format_ids_.end());
}

void sched_recording::read_decoders() {
  const auto& attrs = file_.attributes();
  if (attrs.empty()) throw damaged("the file names no event");
  identifier_first_ = std::all_of(attrs.begin(), attrs.end(),
                                  [](const auto& a) { return has(a.attr.sample_type, PERF_SAMPLE_IDENTIFIER); });
  // Records other than samples end in a sample id only when every attribute asks for one.
  trailers_ = std::all_of(attrs.begin(), attrs.end(), [](const auto& a) { return a.attr.sample_id_all != 0; });
  if (!identifier_first_ && attrs.size() > 1)
    throw unsupported("its samples do not say first which event they belong to");
  for (const auto& a : attrs) {
    decoder d;
    d.sample_type = a.attr.sample_type;
    d.read_format = a.attr.read_format;
    // A tracepoint the tracing data does not describe would drop its events without a word
    // (the dump refuses such a file); other kinds of events and tracepoints the analysis does
    // not use are passed over, as the dump's lines of them are.
    if (a.attr.type == PERF_TYPE_TRACEPOINT &&
        !std::binary_search(format_ids_.begin(), format_ids_.end(), a.attr.config))
      throw damaged("the tracepoint of id " + std::to_string(a.attr.config) + " has no format in the tracing data");
    if (a.attr.type == PERF_TYPE_TRACEPOINT && a.attr.config <= INT_MAX) {
      // A recorded scheduler event whose format was unreadable would silently drop out of
      // the table; the file is damaged rather.
      if (std::find(unreadable_formats_.begin(), unreadable_formats_.end(), a.attr.config) != unreadable_formats_.end())
        throw damaged("the format of the scheduler tracepoint " + std::to_string(a.attr.config) + " is unreadable");
      tep_event* event = tep_find_event(tep_.get(), static_cast<int>(a.attr.config));
      if (event && event->system && event->name && std::string_view(event->system) == "sched")
        d.kind = lib_sched::tracepoint_kind(event->name);
      if (d.kind != lib_sched::trace_kind::none) {
        std::string name = std::string("sched:") + event->name;
        for (std::uint64_t bit : {PERF_SAMPLE_TID, PERF_SAMPLE_TIME, PERF_SAMPLE_CPU, PERF_SAMPLE_RAW})
          if (!has(d.sample_type, bit)) throw unsupported("the samples of " + name + " lack a part the analysis needs");
        const auto& names = field_names(d.kind);
        for (size_t i = 0; i < names.size() && names[i]; ++i) {
          d.fields[i] = tep_find_field(event, names[i]);
          if (!d.fields[i] || d.fields[i]->offset < 0 || d.fields[i]->size <= 0)
            throw unsupported("the tracepoint " + name + " has no field " + names[i]);
        }
      }
    }
    auto index = static_cast<std::int32_t>(decoders_.size());
    decoders_.push_back(d);
    for (auto id : a.ids) ids_.emplace_back(id, index);
  }
  std::sort(ids_.begin(), ids_.end());
}

const sched_recording::decoder& sched_recording::decoder_of(std::span<const unsigned char> record, std::uint32_t type,
                                                            std::int32_t& index) const {
  if (!identifier_first_) {
    index = 0;
    return decoders_[0];
  }
  if (record.size() < sizeof(perf_event_header) + 8) throw damaged("a record is too short for its event id");
  std::uint64_t id;
  if (type == PERF_RECORD_SAMPLE)
    std::memcpy(&id, record.data() + sizeof(perf_event_header), sizeof id);
  else
    id = last_u64(record);
  // The recorder's own records made for what existed before it started carry the id 0; they
  // are taken as of the first event, as the dump's tool takes them.
  if (id == 0) {
    index = 0;
    return decoders_[0];
  }
  auto it = std::lower_bound(ids_.begin(), ids_.end(), std::make_pair(id, INT32_MIN));
  if (it == ids_.end() || it->first != id) throw damaged("a record names an event id the file does not hold");
  index = it->second;
  return decoders_[static_cast<size_t>(index)];
}

bool sched_recording::fill() {
  outside::recording_file::record r;
  while (ready_at_ == ready_.size()) {
    ready_.clear();
    ready_at_ = 0;
    if (at_end_) return false;
    if (!file_.next_record(r)) {
      at_end_ = true;
      release_all();
      continue;
    }
    try {
      switch (r.type) {
        case outside::recording_file::finished_round:
          round_mark_ = r.bytes.data();
          release_round();
          continue;
        case outside::recording_file::compressed:
          throw unsupported("its records are compressed");
        case PERF_RECORD_LOST: {
          byte_cursor in(r.bytes.subspan(sizeof(perf_event_header)));
          in.skip(8, "a lost-events record");
          lost_records_ += in.number<std::uint64_t>("a lost-events record");
          break;
        }
        case PERF_RECORD_LOST_SAMPLES: {
          byte_cursor in(r.bytes.subspan(sizeof(perf_event_header)));
          lost_samples_ += in.number<std::uint64_t>("a lost-samples record");
          break;
        }
        default:
          break;
      }
      // The recorder's own records (64 and up) take no part in the order; of those, the ones
      // with data beyond their size would be read as records.
      if (r.type >= 64) {
        if (r.type == 71 || r.type == 66) throw unsupported("it holds data between its records");
        continue;
      }
      std::int32_t index = -1;
      pending p{};
      p.order = order_++;
      p.decoder = -1;
      if (r.type == PERF_RECORD_SAMPLE) {
        const decoder& d = decoder_of(r.bytes, r.type, index);
        sample_parts s = read_sample(r.bytes, d.sample_type, d.read_format);
        p.time = s.time;
        if (d.kind != lib_sched::trace_kind::none) {
          p.decoder = index;
          p.raw = s.raw.data();
          p.raw_size = static_cast<std::uint32_t>(s.raw.size());
          p.cpu = s.cpu;
          p.pid = s.pid;
          p.tid = s.tid;
        }
      } else if (trailers_) {
        const decoder& d = decoder_of(r.bytes, r.type, index);
        p.time = trailer_time(r.bytes, d.sample_type);
      } else {
        p.time = no_time;
      }
      queue(p);
    } catch (const byte_cursor::past_end& e) {
      throw damaged(e.what());
    }
  }
  return true;
}

void sched_recording::queue(const pending& p) {
  if (p.time == 0 || p.time == no_time) {
    // Released at once, as the dump's tool does with a record it cannot place in time.
    if (p.decoder >= 0) ready_.push_back(p);
    return;
  }
  newest_ = queue_.empty() ? p.time : std::max(newest_, p.time);
  queue_.push_back(p);
}

namespace {

bool earlier(const auto& a, const auto& b) { return a.time != b.time ? a.time < b.time : a.order < b.order; }

}  // namespace

void sched_recording::sort_queue() {
  // Most of the queue is in order already: what was kept back from the last round, sorted,
  // then this round's records, in order per CPU buffer. So the ascending runs it holds are
  // merged pairwise, a pass halving their number, rather than sorted from scratch: on a
  // round of many CPUs that is a few passes where a sort compares every record log n times.
  // Times and file order together are unique, so the result is the one order a sort gives.
  auto before = [](const pending& a, const pending& b) { return earlier(a, b); };
  runs_.assign(1, 0);
  for (size_t i = 1; i < queue_.size(); ++i)
    if (before(queue_[i], queue_[i - 1])) runs_.push_back(i);
  runs_.push_back(queue_.size());
  while (runs_.size() > 2) {
    scratch_.resize(queue_.size());
    size_t kept = 1;
    for (size_t r = 0; r + 1 < runs_.size(); r += 2) {
      auto first = queue_.begin() + static_cast<std::ptrdiff_t>(runs_[r]);
      auto middle = queue_.begin() + static_cast<std::ptrdiff_t>(runs_[r + 1]);
      auto out = scratch_.begin() + static_cast<std::ptrdiff_t>(runs_[r]);
      if (r + 2 < runs_.size()) {
        auto last = queue_.begin() + static_cast<std::ptrdiff_t>(runs_[r + 2]);
        std::merge(first, middle, middle, last, out, before);
        runs_[kept++] = runs_[r + 2];
      } else {
        std::copy(first, middle, out);
        runs_[kept++] = runs_[r + 1];
      }
    }
    runs_.resize(kept);
    queue_.swap(scratch_);
  }
}

void sched_recording::release_round() {
  sort_queue();
  auto end = std::upper_bound(queue_.begin(), queue_.end(), round_limit_,
                              [](std::uint64_t limit, const pending& p) { return limit < p.time; });
  for (auto it = queue_.begin(); it != end; ++it)
    if (it->decoder >= 0) ready_.push_back(*it);
  queue_.erase(queue_.begin(), end);
  round_limit_ = newest_;
  // What is still queued or released but not yet decoded is all that is left to read of the
  // records before this mark.
  const unsigned char* oldest = nullptr;
  auto keep = [&](const pending& p) {
    if (p.raw && (!oldest || p.raw < oldest)) oldest = p.raw;
  };
  for (const auto& p : queue_) keep(p);
  for (size_t i = ready_at_; i < ready_.size(); ++i) keep(ready_[i]);
  file_.done_before(oldest ? oldest : round_mark_);
}

void sched_recording::release_all() {
  sort_queue();
  for (const auto& p : queue_)
    if (p.decoder >= 0) ready_.push_back(p);
  queue_.clear();
}

namespace {

// Text of a tracepoint's string field: a fixed array, or (dynamic) a place and length stored
// in the field; up to the first NUL either way.
bool read_string(const tep_format_field* f, std::span<const unsigned char> raw, std::string_view& out) {
  std::span<const unsigned char> bytes = raw.subspan(static_cast<size_t>(f->offset), static_cast<size_t>(f->size));
  if (f->flags & TEP_FIELD_IS_DYNAMIC) {
    if (f->size != 4) return false;
    std::uint32_t loc;
    std::memcpy(&loc, bytes.data(), sizeof loc);
    size_t at = loc & 0xffff;
    size_t length = loc >> 16;
    if (f->flags & TEP_FIELD_IS_RELATIVE) at += static_cast<size_t>(f->offset) + static_cast<size_t>(f->size);
    if (at > raw.size() || length > raw.size() - at) return false;
    bytes = raw.subspan(at, length);
  }
  const void* nul = bytes.empty() ? nullptr : std::memchr(bytes.data(), 0, bytes.size());
  size_t n = nul ? static_cast<size_t>(static_cast<const unsigned char*>(nul) - bytes.data()) : bytes.size();
  out = std::string_view(reinterpret_cast<const char*>(bytes.data()), n);
  return true;
}

std::int64_t read_signed(tep_format_field* f, std::span<const unsigned char> raw, bool& too_large) {
  unsigned long long v = 0;
  tep_read_number_field(f, raw.data(), &v);
  too_large = false;
  if ((f->flags & TEP_FIELD_IS_SIGNED) && f->size < 8) {
    unsigned bits = static_cast<unsigned>(f->size) * 8;
    unsigned long long sign = 1ULL << (bits - 1);
    v &= (sign << 1) - 1;
    return static_cast<std::int64_t>(v ^ sign) - static_cast<std::int64_t>(sign);
  }
  if (f->flags & TEP_FIELD_IS_SIGNED) return static_cast<std::int64_t>(v);
  too_large = v > static_cast<unsigned long long>(INT64_MAX);
  return static_cast<std::int64_t>(v);
}

}  // namespace

std::string_view sched_recording::number_text::of(std::int64_t v) {
  if (size == 0 || v != value) {
    auto [end, ec] = std::to_chars(text.data(), text.data() + text.size(), v);
    size = static_cast<std::uint8_t>(end - text.data());
    value = v;
  }
  return std::string_view(text.data(), size);
}

bool sched_recording::decode(const pending& p, lib_sched::trace_info& e) {
  const decoder& d = decoders_[static_cast<size_t>(p.decoder)];
  std::span<const unsigned char> raw(p.raw, p.raw_size);
  for (auto* f : d.fields)
    if (f && (static_cast<size_t>(f->offset) > raw.size() ||
              static_cast<size_t>(f->size) > raw.size() - static_cast<size_t>(f->offset)))
      throw damaged("a sample is shorter than its tracepoint's fields");
  e = lib_sched::trace_info{};
  e.type = d.kind;
  // The dump prints the time as unsigned seconds, which the analysis takes only while they
  // fit its nanoseconds: later ones make the event unreadable there, and so here. A fork's
  // time is not taken, there as here (the replay has no use for it), so any time will do.
  constexpr std::uint64_t last_second = INT64_MAX / 1'000'000'000 - 1;
  if (d.kind != lib_sched::trace_kind::fork) {
    if (p.time / 1'000'000'000 > last_second) return false;
    e.timestamp = static_cast<std::int64_t>(p.time);
  }
  e.cpu = static_cast<long>(p.cpu);
  // The sample's pid and tid are signed numbers to the kernel (-1 for none).
  e.context_pid = numbers_[0].of(static_cast<std::int32_t>(p.pid));
  e.context_tid = numbers_[1].of(static_cast<std::int32_t>(p.tid));
  bool too_large = false;
  auto number = [&](size_t i) { return read_signed(d.fields[i], raw, too_large); };
  auto text = [&](size_t i, std::string_view& out) {
    if (!read_string(d.fields[i], raw, out)) throw damaged("a sample's text field lies outside it");
  };
  auto cpu = [&](size_t i, long& out) {
    std::int64_t v = number(i);
    if (v < 0 || v > INT_MAX) return false;
    out = static_cast<long>(v);
    return true;
  };
  text(0, e.comm);
  e.tid = numbers_[2].of(number(1));
  switch (d.kind) {
    case lib_sched::trace_kind::wakeup:
      if (!cpu(2, e.orig_cpu)) return false;
      break;
    case lib_sched::trace_kind::runtime:
      e.runtime = number(2);
      if (too_large || e.runtime < 0) return false;
      break;
    case lib_sched::trace_kind::context_switch:
      text(2, e.next_comm);
      e.next_tid = numbers_[3].of(number(3));
      break;
    case lib_sched::trace_kind::migration:
      if (!cpu(2, e.orig_cpu) || !cpu(3, e.dest_cpu)) return false;
      break;
    case lib_sched::trace_kind::fork:
      e.child_tid = numbers_[4].of(number(2));
      break;
    default:
      break;
  }
  return true;
}

bool sched_recording::next(lib_sched::trace_info& event) {
  while (fill()) {
    const pending& p = ready_[ready_at_++];
    if (decode(p, event)) return true;
    ++unreadable_;
  }
  return false;
}
