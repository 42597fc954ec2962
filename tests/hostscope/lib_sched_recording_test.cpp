// The recording source of the scheduler analysis: a recording made once with the real recorder
// (fixtures/short_host_recording.data, with its dump .dump and its table .table), read
// directly; then damaged copies of it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "harness/fake_host.h"
#include "harness/test_files.h"
#include "kavel_hostscope/lib_sched.h"
#include "kavel_hostscope/lib_sched_recording.h"
#include "outside_tools/recording_file.h"
#include "support/orderly_exit.h"

namespace {

using testing::HasSubstr;

// The extension picks one of the three forms of the same recording: ".data" is the recording
// itself, ".dump" its text dump and ".table" the expected table. They belong together, so
// replacing one means replacing the other two as well.
std::string fixture_path(const std::string& ext) {
  return std::string(TEST_SOURCE_DIR) + "/hostscope/fixtures/short_host_recording" + ext;
}

// The damage cases edit these bytes in place and cut them at offsets, so the whole file is held as
// unsigned bytes. Offsets taken from the undamaged copy stay valid in its duplicates.
std::vector<unsigned char> recording_bytes() {
  std::string text = harness::slurp(fixture_path(".data"));
  return std::vector<unsigned char>(text.begin(), text.end());
}

// The host the fixture was recorded on: 2 CPUs, one node.
lib_sched recorded_host() {
  // Setting the three counts by hand keeps the table independent of the machine that runs the
  // test. With 2 threads per node, CPUs 0 and 1 both fall on node 0, as the stored table needs.
  lib_sched s({"kavel_hostscope"});
  s.num_thread = 2;
  s.threads_per_core = 1;
  s.threads_per_node = 2;
  return s;
}

std::vector<std::string> dump_lines() {
  std::istringstream in(harness::slurp(fixture_path(".dump")));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every event of the recording, read directly, as "<time> <kind> <context> <comm>/<tid>
// <next or child>" lines.
std::string event_listing(sched_recording& recording) {
  std::string out;
  lib_sched::trace_info e;
  while (recording.next(e)) {
    std::ostringstream line;
    line << e.timestamp << " " << static_cast<int>(e.type) << " " << e.context_pid << "/" << e.context_tid << " "
         << e.comm << "/" << e.tid << " " << e.next_comm << "/" << e.next_tid << e.child_tid << " " << e.orig_cpu
         << "->" << e.dest_cpu << " " << e.runtime << "\n";
    out += line.str();
  }
  return out;
}

std::string dump_listing() {
  std::string out;
  for (const auto& text : dump_lines()) {
    auto e = lib_sched::read_dump_line(text);
    if (!e) continue;
    if (e->type == lib_sched::trace_kind::fork) e->context_pid = e->context_tid = {}, e->timestamp = 0;
    std::ostringstream line;
    line << e->timestamp << " " << static_cast<int>(e->type) << " " << e->context_pid << "/" << e->context_tid << " "
         << e->comm << "/" << e->tid << " " << e->next_comm << "/" << e->next_tid << e->child_tid << " " << e->orig_cpu
         << "->" << e->dest_cpu << " " << e->runtime << "\n";
    out += line.str();
  }
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(SchedRecordingReader, EventsComeInTheDumpsOrderWithTheDumpsValues) {
  sched_recording recording(outside::recording_file::open(fixture_path(".data")));
  // A fork line is read for its pid= and child_pid= values alone: its time and context are
  // left out on both sides.
  std::vector<std::string> direct;
  for (const auto& line : lines_of(event_listing(recording))) {
    std::istringstream f(line);
    std::string time, kind, context, rest;
    f >> time >> kind >> context;
    std::getline(f, rest);
    if (kind == std::to_string(static_cast<int>(lib_sched::trace_kind::fork))) time = "0", context = "/";
    direct.push_back(time + " " + kind + " " + context + rest);
  }
  auto dumped = lines_of(dump_listing());
  EXPECT_EQ(direct.size(), dumped.size());
  for (size_t i = 0; i < std::min(direct.size(), dumped.size()); ++i)
    ASSERT_EQ(direct[i], dumped[i]) << "event " << i << " of the dump";
  EXPECT_EQ(recording.lost(), 0u);
  EXPECT_EQ(recording.unreadable(), 0u);
}

TEST(SchedRecordingReader, TheFixturesTableThroughEitherSource) {
  lib_sched s = recorded_host();
  sched_recording recording(outside::recording_file::open(fixture_path(".data")));
  // This path takes finished events from the recording and skips the text reading. The other path
  // below feeds the dump's lines through analyse_trace(), and both run without a filter.
  auto direct = s.analyse_events([&](lib_sched::trace_info& e) { return recording.next(e); }, std::nullopt);
  auto lines = dump_lines();
  size_t i = 0;
  auto dumped = s.analyse_trace(
      [&](std::string& line) {
        if (i == lines.size()) return false;
        line = lines[i++];
        return true;
      },
      std::nullopt);
  std::string expected = harness::slurp(fixture_path(".table"));
  // Both results are held against the stored table and not just against each other, so an error
  // shared by the two paths shows as well.
  EXPECT_EQ(lib_sched::render_process_table(direct, true), expected);
  EXPECT_EQ(lib_sched::render_process_table(dumped, true), expected);
}

// The fixture with some of its MMAP2 records (which no source reads) made lost-events
// records: {type, count} in file order. Each keeps the sample id at its end, as the
// recorder's own lost records carry one.
std::vector<unsigned char> with_lost_records(std::vector<std::pair<std::uint32_t, std::uint64_t>> made) {
  auto b = recording_bytes();
  std::uint64_t data, end;
  std::memcpy(&data, b.data() + 40, 8);
  std::memcpy(&end, b.data() + 48, 8);
  end += data;
  auto next = made.begin();
  for (size_t at = data; at < end && next != made.end();) {
    std::uint32_t type;
    std::uint16_t size;
    std::memcpy(&type, b.data() + at, 4);
    std::memcpy(&size, b.data() + at + 6, 2);
    if (type == PERF_RECORD_MMAP2) {
      std::memcpy(b.data() + at, &next->first, 4);
      // LOST: the event's id, then the count; LOST_SAMPLES: the count first.
      size_t count_at = at + sizeof(perf_event_header) + (next->first == PERF_RECORD_LOST ? 8 : 0);
      std::memcpy(b.data() + count_at, &next->second, 8);
      ++next;
    }
    at += size;
  }
  EXPECT_EQ(next, made.end()) << "the fixture has too few MMAP2 records";
  return b;
}

// The recorder writes each drop twice: LOST records as the ring buffer overflows, and at its
// end LOST_SAMPLES records with the kernel's count of each event's drops, the same drops but
// for a buffer's last ones, which have no LOST record. An overloaded recording made here held
// 941 lost events in 27 LOST records and 941 in 74 LOST_SAMPLES records.
TEST(SchedRecordingReader, LostEventsAreCountedOnceWhetherTheRecorderWritesOneKindOfRecordOrBoth) {
  constexpr std::uint32_t lost = PERF_RECORD_LOST, lost_samples = PERF_RECORD_LOST_SAMPLES;
  struct lost_case {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> records;
    std::uint64_t expected;
  };
  const lost_case cases[] = {
      {"none", {}, 0},
      {"LOST records alone", {{lost, 5}, {lost, 7}}, 12},
      {"LOST_SAMPLES records alone", {{lost_samples, 4}, {lost_samples, 8}}, 12},
      {"both, with the same drops split otherwise",
       {{lost, 5}, {lost, 7}, {lost_samples, 3}, {lost_samples, 1}, {lost_samples, 8}},
       12},
      {"both, the samples' count ahead", {{lost, 5}, {lost_samples, 9}}, 9},
      {"both, the buffer's count ahead", {{lost_samples, 2}, {lost, 6}}, 6},
  };
  const std::string table = harness::slurp(fixture_path(".table"));
  for (const auto& c : cases) {
    auto bytes = with_lost_records(c.records);
    sched_recording recording(outside::recording_file::over(bytes));
    lib_sched s = recorded_host();
    auto tasks = s.analyse_events([&](lib_sched::trace_info& e) { return recording.next(e); }, std::nullopt);
    EXPECT_EQ(recording.lost(), c.expected) << c.name;
    EXPECT_EQ(lib_sched::render_process_table(tasks, true), table) << c.name << ": the lost records change no row";
  }
}

// --- damaged and unknown files ---

std::uint64_t u64_at(const std::vector<unsigned char>& b, size_t at) {
  // The value is copied out byte by byte because an offset in the file need not be aligned for a
  // 64-bit load. It is taken in the byte order of the machine running the test.
  std::uint64_t v;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}
// The put functions overwrite bytes that are already there and never change the file's length. The
// offset plus the width of the value must lie within the vector.
void put_u64(std::vector<unsigned char>& b, size_t at, std::uint64_t v) { std::memcpy(b.data() + at, &v, sizeof v); }
void put_u32(std::vector<unsigned char>& b, size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, sizeof v); }
void put_u16(std::vector<unsigned char>& b, size_t at, std::uint16_t v) { std::memcpy(b.data() + at, &v, sizeof v); }

// The places in the file header (struct perf_file_header) the cases change.
constexpr size_t header_size_at = 8, attr_size_at = 16, attrs_at = 24, data_offset_at = 40, data_size_at = 48,
                 features_at = 72;

size_t data_offset(const std::vector<unsigned char>& b) { return u64_at(b, data_offset_at); }
// The data section ends here, and the table of feature sections starts at the same offset.
// tracing_data() relies on that when it reads its first entry.
size_t data_end(const std::vector<unsigned char>& b) { return data_offset(b) + u64_at(b, data_size_at); }

// The offset of the first record of the data section of type `type`.
size_t first_record(const std::vector<unsigned char>& b, std::uint32_t type) {
  // A record begins with a 4-byte type, and its 2-byte size stands at offset 6 and counts the
  // header too, so adding the size leads to the next record. The walk needs undamaged sizes: a
  // size of 0 would keep it in place for good. The cases therefore look up their record before
  // they change it.
  for (size_t at = data_offset(b); at < data_end(b);) {
    std::uint32_t t;
    std::uint16_t size;
    std::memcpy(&t, b.data() + at, 4);
    std::memcpy(&size, b.data() + at + 6, 2);
    if (t == type) return at;
    at += size;
  }
  // The failure is recorded without ending the test, and the start of the data section is returned
  // so that the caller still has an offset inside the file.
  ADD_FAILURE() << "no record of type " << type;
  return data_offset(b);
}

size_t last_record(const std::vector<unsigned char>& b) {
  // An empty data section gives its own start. Otherwise the walk ends with the offset of the
  // record whose end is the end of the section.
  size_t last = data_offset(b);
  for (size_t at = data_offset(b); at < data_end(b);) {
    std::uint16_t size;
    std::memcpy(&size, b.data() + at + 6, 2);
    last = at;
    at += size;
  }
  return last;
}

// The offset of the tracing data: the first feature section (bit 0 is never set).
size_t tracing_data(const std::vector<unsigned char>& b) { return u64_at(b, data_end(b)); }

size_t find_text(const std::vector<unsigned char>& b, const std::string& text) {
  // The first occurrence counts, so the text must be specific enough to hit the wanted field. The
  // cases search for a whole declaration such as "pid_t next_pid;" for that reason.
  auto it = std::search(b.begin(), b.end(), text.begin(), text.end());
  EXPECT_NE(it, b.end()) << text;
  return static_cast<size_t>(it - b.begin());
}

// The cases expect damaged where a file of the right kind contradicts itself, such as a section
// past the end. They expect unsupported where the file is of another kind or lacks something the
// analysis needs, such as the samples' time.
enum class outcome { damaged, unsupported };

struct damage_case {
  std::string name;
  std::function<void(std::vector<unsigned char>&)> change;
  outcome expected;
  std::string said;  // part of the message
};

// Reads the whole recording from bytes; the message of what stopped it, or "" when nothing did.
std::pair<std::optional<outcome>, std::string> read_all(const std::vector<unsigned char>& bytes) {
  // Opening stands inside the try as well as reading, because a file can be refused before its
  // first event. An exception of a type other than these two is not caught here and fails the
  // test.
  try {
    sched_recording recording(outside::recording_file::over(bytes));
    lib_sched::trace_info e;
    while (recording.next(e)) {
    }
    return {std::nullopt, ""};
  } catch (const sched_recording::damaged& e) {
    return {outcome::damaged, e.what()};
  } catch (const sched_recording::unsupported& e) {
    return {outcome::unsupported, e.what()};
  }
}

std::vector<damage_case> damage_cases(const std::vector<unsigned char>& good) {
  auto cut = [](size_t at) { return [at](std::vector<unsigned char>& b) { b.resize(at); }; };
  size_t attrs = u64_at(good, attrs_at);
  size_t trace_at = tracing_data(good);
  std::vector<damage_case> cases = {
      {"cut inside the file header", cut(60), outcome::damaged, "past the end"},
      {"cut after the file header", cut(104), outcome::damaged, "section lies past the end"},
      {"cut inside the attributes", cut(attrs + 100), outcome::damaged, "section lies past the end"},
      {"cut at the start of the data", cut(data_offset(good)), outcome::damaged, "data section lies past the end"},
      {"cut inside the data", cut(data_offset(good) + 5000), outcome::damaged, "data section lies past the end"},
      {"cut at the end of the data", cut(data_end(good)), outcome::damaged, "feature section"},
      {"cut inside the table of feature sections", cut(data_end(good) + 20), outcome::damaged, "feature section"},
      {"cut inside the tracing data", cut(trace_at + 300), outcome::damaged, "feature section lies past the end"},
      {"an empty file", cut(0), outcome::unsupported, "too short"},
      {"a file of something else", [](auto& b) { b.assign(300, 'x'); }, outcome::unsupported,
       "does not begin as the recorder's files do"},
      {"a data size past the end of the file", [](auto& b) { put_u64(b, data_size_at, b.size()); }, outcome::damaged,
       "data section lies past the end"},
      {"a data offset that wraps around", [](auto& b) { put_u64(b, data_offset_at, ~0ULL - 10); }, outcome::damaged,
       "data section lies past the end"},
      {"an attribute entry size that splits the entries",
       [](auto& b) { put_u64(b, attr_size_at, u64_at(b, attr_size_at) + 8); }, outcome::damaged, "attribute"},
      // The ids' section then follows the size, where the attribute's other fields are.
      {"an attribute that is only its type and size", [attrs](auto& b) { put_u32(b, attrs + 4, 8); }, outcome::damaged,
       "an attribute's ids"},
      {"an attribute's ids past the end",
       [attrs](auto& b) { put_u64(b, attrs + u64_at(b, attr_size_at) - 16, b.size()); }, outcome::damaged,
       "ids lies past the end"},
      {"a record longer than the data section",
       [](auto& b) {
         size_t last = last_record(b);
         std::uint16_t size;
         std::memcpy(&size, b.data() + last + 6, 2);
         put_u16(b, last + 6, static_cast<std::uint16_t>(size + 8));
       },
       outcome::damaged, "past the end of the data section"},
      {"a record shorter than its header", [](auto& b) { put_u16(b, data_offset(b) + 6, 4); }, outcome::damaged,
       "below its header"},
      {"a sample of an event the file does not name",
       [](auto& b) { put_u64(b, first_record(b, PERF_RECORD_SAMPLE) + 8, 0xdead); }, outcome::damaged,
       "event id the file does not hold"},
      // The fixture's samples hold IDENTIFIER, IP, TID, TIME, CPU, PERIOD, then RAW's size.
      {"a sample shorter than its tracepoint's fields",
       [](auto& b) { put_u32(b, first_record(b, PERF_RECORD_SAMPLE) + 56, 4); }, outcome::damaged,
       "shorter than its tracepoint's fields"},
      {"a sample's tracepoint record past the sample",
       [](auto& b) { put_u32(b, first_record(b, PERF_RECORD_SAMPLE) + 56, 4000); }, outcome::damaged,
       "tracepoint record runs past the end"},
      {"tracing data without its magic", [trace_at](auto& b) { b[trace_at + 3] = 'T'; }, outcome::damaged, "no magic"},
      {"compressed records", [](auto& b) { b[features_at + 3] |= 1 << 3; }, outcome::unsupported, "compressed"},
      {"a record of compressed data", [](auto& b) { put_u32(b, first_record(b, PERF_RECORD_SAMPLE), 81); },
       outcome::unsupported, "compressed"},
      {"a file written to a pipe", [](auto& b) { put_u64(b, header_size_at, 16); }, outcome::unsupported, "pipe"},
      {"the other byte order", [](auto& b) { std::reverse(b.begin(), b.begin() + 8); }, outcome::unsupported,
       "other byte order"},
      {"no tracing data", [](auto& b) { b[features_at] &= ~(1 << 1); }, outcome::unsupported, "no tracing data"},
      // The dump's tool refuses such a file as incompatible.
      {"an attribute of a tracepoint the tracing data does not describe",
       [attrs](auto& b) { put_u64(b, attrs + 8, 9999); }, outcome::damaged,
       "tracepoint of id 9999 has no format in the tracing data"},
      {"samples without their time",
       [attrs](auto& b) { put_u64(b, attrs + 24, u64_at(b, attrs + 24) & ~std::uint64_t{PERF_SAMPLE_TIME}); },
       outcome::unsupported, "lack a part the analysis needs"},
      {"a switch without the field next_pid",
       [](auto& b) {
         size_t at = find_text(b, "pid_t next_pid;");
         b[at + std::strlen("pid_t next_p")] = 'x';
       },
       outcome::unsupported, "sched:sched_switch has no field next_pid"},
      {"a switch field's declaration cut short inside its brackets",
       [](auto& b) {
         size_t at = find_text(b, "char prev_comm[16];");
         std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(at + std::strlen("char prev_comm[")), 4, 0);
       },
       outcome::damaged, "scheduler tracepoint"},
      {"a switch field line without its size",
       [](auto& b) {
         size_t at = find_text(b, "pid_t next_pid;\toffset:56;\tsize:4;");
         b[at + std::strlen("pid_t next_pid;\toffset:56;\t")] = 'S';
       },
       outcome::damaged, "scheduler tracepoint"},
  };
  return cases;
}

TEST(SchedRecordingReader, DamagedOrUnknownFilesStopWithOneReasonAndNoReadOutside) {
  const auto good = recording_bytes();
  // The undamaged recording must read to its end first. Otherwise a case could seem to pass
  // because of an error that was there before its change.
  ASSERT_EQ(read_all(good).first, std::nullopt) << read_all(good).second;
  for (const auto& c : damage_cases(good)) {
    auto bytes = good;
    c.change(bytes);
    // A copy of exactly the changed size, so that a read past it is a read outside.
    auto [what, said] = read_all(std::vector<unsigned char>(bytes.begin(), bytes.end()));
    // Stops here because the next line reads the optional, which must hold a value. A case that
    // was read to the end would otherwise have no outcome to compare.
    ASSERT_TRUE(what.has_value()) << c.name << ": read to the end";
    EXPECT_EQ(*what, c.expected) << c.name << ": " << said;
    EXPECT_THAT(said, HasSubstr(c.said)) << c.name;
  }
}

// --- every boundary of the file, through the program's own reading ---

// The places where the file's parts begin and end, found by walking it as the recorder laid it
// out: the header's fields, the attribute entries and their ids, the data section's records,
// the table of feature sections and each section, and the tracing data's own parts. Each place
// is named for the failure message.
struct boundaries {
  std::vector<std::pair<size_t, std::string>> at;
  // Where each length field of the tracing data is, and its width.
  std::vector<std::pair<size_t, size_t>> tracing_lengths;
  std::vector<size_t> records;  // where each record of the data section begins
};

boundaries boundaries_of(const std::vector<unsigned char>& b) {
  boundaries out;
  auto mark = [&](size_t at, const std::string& what) { out.at.emplace_back(at, what); };
  std::uint64_t header_size = u64_at(b, header_size_at);
  for (size_t at = 0; at <= header_size; at += 8) mark(at, "the file header, byte " + std::to_string(at));
  size_t attrs = u64_at(b, attrs_at), attrs_end = attrs + u64_at(b, attrs_at + 8), entry = u64_at(b, attr_size_at);
  for (size_t at = attrs; at < attrs_end; at += entry) {
    mark(at, "an attribute entry");
    mark(at + entry - 16, "an attribute's ids field");
    size_t ids = u64_at(b, at + entry - 16), ids_end = ids + u64_at(b, at + entry - 8);
    for (size_t id = ids; id <= ids_end; id += 8) mark(id, "an attribute's ids");
  }
  mark(attrs_end, "the end of the attributes");
  for (size_t at = data_offset(b); at < data_end(b);) {
    std::uint16_t size;
    std::memcpy(&size, b.data() + at + 6, 2);
    out.records.push_back(at);
    mark(at, "a record of the data section");
    mark(at + 4, "the size of a record");
    at += size;
  }
  mark(data_end(b), "the end of the data section");
  std::uint64_t features[4];
  std::memcpy(features, b.data() + features_at, sizeof features);
  size_t table = data_end(b), index = 0;
  for (int bit = 0; bit < 256; ++bit) {
    if (!((features[bit / 64] >> (bit % 64)) & 1)) continue;
    size_t entry_at = table + 16 * index++;
    mark(entry_at, "the feature table's entry of bit " + std::to_string(bit));
    size_t section = u64_at(b, entry_at);
    mark(section, "the feature section of bit " + std::to_string(bit));
    mark(section + u64_at(b, entry_at + 8), "the end of the feature section of bit " + std::to_string(bit));
  }
  mark(table + 16 * index, "the end of the feature table");

  // The tracing data: magic, version, byte order, long size, page size; two named headers
  // of counted bytes; ftrace formats and the systems' formats, each counted.
  size_t at = tracing_data(b);
  auto text = [&](const std::string& what) {
    mark(at, what);
    at += std::strlen(reinterpret_cast<const char*>(b.data() + at)) + 1;
  };
  auto counted = [&](const std::string& what, size_t width = 8) {
    mark(at, "the length of " + what);
    std::uint64_t n = 0;
    std::memcpy(&n, b.data() + at, width);
    out.tracing_lengths.emplace_back(at, width);
    at += width;
    mark(at, what);
    at += n;
  };
  auto count = [&](const std::string& what) {
    mark(at, what);
    std::uint32_t n;
    std::memcpy(&n, b.data() + at, 4);
    at += 4;
    return n;
  };
  mark(at, "the tracing data's magic");
  at += 10;
  text("the tracing data's version");
  mark(at, "the tracing data's byte order");
  at += 2;
  mark(at, "the tracing data's page size");
  at += 4;
  for (const char* name : {"header_page", "header_event"}) {
    text(name);
    counted(std::string("the ") + name);
  }
  for (std::uint32_t i = count("the ftrace formats' count"); i > 0; --i) counted("an ftrace format");
  for (std::uint32_t i = count("the systems' count"); i > 0; --i) {
    text("a system's name");
    for (std::uint32_t j = count("a system's formats' count"); j > 0; --j) counted("a tracepoint format");
  }
  counted("the kernel's symbols", 4);
  counted("the print formats", 4);
  counted("the task names");  // from the tracing data's version 0.6 on, as in the fixture
  mark(at, "the end of the tracing data");
  return out;
}

// What the program's reading of a recording printed, and how it ended.
struct reading {
  int status = 0;             // of the orderly exit; 0 when it returned
  bool through_dump = false;  // it returned to have the dump read the file
  std::string said;
};

reading read_as_the_program(const std::string& path) {
  std::ostringstream console;
  lib_sched s({"kavel_hostscope"}, outside::report_sink(console));
  s.num_thread = 2;
  s.threads_per_core = 1;
  s.threads_per_node = 2;
  reading r;
  try {
    r.through_dump = !s.report_from_recording(path, std::nullopt, std::nullopt);
  } catch (const support::orderly_exit& e) {
    r.status = e.status;
  }
  r.said = console.str();
  return r;
}

// One ERROR line that names the file as damaged and ends the run, or one WARNING line that
// hands the file to the dump; nothing else. Empty when it was so, else what went otherwise.
std::string one_error_or_the_dump(const reading& r, const std::string& path) {
  bool one_line = !r.said.empty() && r.said.find('\n') == r.said.size() - 1;
  if (r.status == support::status_failed && one_line && r.said.starts_with("ERROR: " + path + " is damaged: "))
    return "";
  if (r.status == 0 && r.through_dump && one_line &&
      r.said.starts_with("WARNING: " + path + " is read through perf sched script: "))
    return "";
  return "status " + std::to_string(r.status) + (r.through_dump ? ", to the dump" : "") + ", said:\n" + r.said;
}

// A scratch copy of the fixture that cases change in place and put back.
class scratch_recording {
 public:
  explicit scratch_recording(const std::vector<unsigned char>& bytes) : bytes_(bytes) {
    harness::write_file(path(), std::string(bytes.begin(), bytes.end()));
  }
  const std::string& path() const { return path_; }
  void cut(size_t at) const { ASSERT_EQ(::truncate(path_.c_str(), static_cast<off_t>(at)), 0); }
  // Writes `bytes` at `at` for the length of `f`, then the fixture's own bytes again.
  template <typename F>
  void with(size_t at, std::span<const unsigned char> bytes, F f) const {
    put(at, bytes);
    f();
    put(at, std::span(bytes_).subspan(at, bytes.size()));
  }
  template <typename T>
  void with_number(size_t at, T value, auto f) const {
    unsigned char raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof raw);
    with(at, raw, f);
  }

 private:
  void put(size_t at, std::span<const unsigned char> bytes) const {
    int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  std::vector<unsigned char> bytes_;
  harness::temp_dir dir_{"kavel_recording"};
  std::string path_ = dir_ / "perf.data";
};

TEST(SchedRecordingReader, CutAtEveryBoundaryOfItsPartsTheRecordingIsOneErrorOrTheDumpsToRead) {
  const auto good = recording_bytes();
  const auto parts = boundaries_of(good);
  scratch_recording file(good);
  ASSERT_EQ(one_error_or_the_dump(read_as_the_program(file.path()), file.path()).find("status 0, said:\n"), 0u)
      << "the whole fixture gives its table";
  // Each boundary, and a byte to either side, from the end backwards, so that each cut only
  // shortens the file further.
  std::map<size_t, std::string, std::greater<>> cuts;
  for (const auto& [at, what] : parts.at)
    for (size_t c : {at - 1, at, at + 1})
      if (at > 0 && c < good.size()) cuts.emplace(c, what);
  cuts.emplace(0, "the empty file");
  EXPECT_GT(cuts.size(), 2 * parts.records.size());
  for (const auto& [at, what] : cuts) {
    file.cut(at);
    EXPECT_EQ(one_error_or_the_dump(read_as_the_program(file.path()), file.path()), "")
        << "cut at " << at << ", near " << what;
  }
}

// A fork's time is not read, by either source: a fork sample with a time no other event can
// have still gives its event, without a time, and the table stays as it is.
TEST(SchedRecordingReader, AForksTimeOutsideTheRangeOfTheOthersLeavesItsEventAndTheTable) {
  auto bytes = recording_bytes();
  const auto parts = boundaries_of(bytes);
  size_t name = find_text(bytes, "name: sched_process_fork\nID: ") + std::strlen("name: sched_process_fork\nID: ");
  std::uint64_t fork_id = std::stoull(std::string(bytes.begin() + static_cast<std::ptrdiff_t>(name),
                                                  bytes.begin() + static_cast<std::ptrdiff_t>(name + 8)));
  std::set<std::uint64_t> fork_ids;
  size_t attrs = u64_at(bytes, attrs_at), entry = u64_at(bytes, attr_size_at);
  for (size_t at = attrs; at < attrs + u64_at(bytes, attrs_at + 8); at += entry)
    if (u64_at(bytes, at + 8) == fork_id)
      for (size_t k = 0; k < u64_at(bytes, at + entry - 8) / 8; ++k)
        fork_ids.insert(u64_at(bytes, u64_at(bytes, at + entry - 16) + 8 * k));
  size_t changed = 0;
  // The fixture's samples hold IDENTIFIER, IP, TID, then TIME.
  for (size_t at : parts.records) {
    std::uint32_t type;
    std::memcpy(&type, bytes.data() + at, 4);
    if (type == PERF_RECORD_SAMPLE && fork_ids.contains(u64_at(bytes, at + 8)))
      put_u64(bytes, at + 32, ~std::uint64_t{0} - 7), ++changed;
  }
  ASSERT_GT(changed, 0u) << "the fixture has forks";
  sched_recording recording(outside::recording_file::over(bytes));
  lib_sched s = recorded_host();
  size_t forks = 0;
  auto tasks = s.analyse_events(
      [&](lib_sched::trace_info& e) {
        if (!recording.next(e)) return false;
        if (e.type == lib_sched::trace_kind::fork) {
          EXPECT_EQ(e.timestamp, 0) << "fork " << forks;
          ++forks;
        }
        return true;
      },
      std::nullopt);
  EXPECT_EQ(forks, changed);
  EXPECT_EQ(recording.unreadable(), 0u);
  EXPECT_EQ(lib_sched::render_process_table(tasks, true), harness::slurp(fixture_path(".table")));
}

TEST(SchedRecordingReader, ALengthPastTheEndOrASampleShorterThanItsLayoutIsOneError) {
  const auto good = recording_bytes();
  const auto parts = boundaries_of(good);
  scratch_recording file(good);
  // Which attribute each sample id belongs to.
  std::map<std::uint64_t, size_t> attribute_of;
  size_t attrs = u64_at(good, attrs_at), entry = u64_at(good, attr_size_at);
  for (size_t i = 0; i < u64_at(good, attrs_at + 8) / entry; ++i) {
    size_t ids = u64_at(good, attrs + i * entry + entry - 16), n = u64_at(good, attrs + i * entry + entry - 8) / 8;
    for (size_t k = 0; k < n; ++k) attribute_of[u64_at(good, ids + 8 * k)] = i;
  }
  auto expect_error = [&](const std::string& name) {
    auto r = read_as_the_program(file.path());
    EXPECT_EQ(one_error_or_the_dump(r, file.path()), "") << name;
    EXPECT_EQ(r.status, support::status_failed) << name << ": " << r.said;
  };

  // Every length of the tracing data one byte past the end of the section, and far past.
  size_t trace_end = parts.at.back().first;
  ASSERT_EQ(trace_end, tracing_data(good) + u64_at(good, data_end(good) + 8)) << "the walk ends with the section";
  for (auto [at, width] : parts.tracing_lengths) {
    std::uint64_t most = width == 4 ? UINT32_MAX : UINT64_MAX;
    for (std::uint64_t length : {trace_end - at - width + 1, most / 2, most}) {
      auto check = [&] {
        expect_error("a length of the tracing data at " + std::to_string(at) + " set to " + std::to_string(length));
      };
      if (width == 4)
        file.with_number(at, static_cast<std::uint32_t>(length), check);
      else
        file.with_number(at, length, check);
    }
  }

  // The first sample of each event cut short at every 8 bytes of its layout, the rest of its
  // bytes made a record of the recorder's own that no reader looks into, so that the records
  // after it stay where they are.
  std::set<size_t> seen;
  for (size_t at : parts.records) {
    std::uint32_t type;
    std::uint16_t size;
    std::memcpy(&type, good.data() + at, 4);
    std::memcpy(&size, good.data() + at + 6, 2);
    if (type != PERF_RECORD_SAMPLE || !seen.insert(attribute_of.at(u64_at(good, at + 8))).second) continue;
    for (std::uint16_t shorter = 8; shorter + 8 <= size; shorter += 8) {
      perf_event_header h[2] = {{PERF_RECORD_SAMPLE, 0, shorter}, {82, 0, static_cast<std::uint16_t>(size - shorter)}};
      std::vector<unsigned char> both(16);
      std::memcpy(both.data(), &h[0], 8);
      std::memcpy(both.data() + 8, &h[1], 8);
      file.with(at, std::span(both).subspan(0, 8), [&] {
        file.with(at + shorter, std::span(both).subspan(8, 8), [&] {
          expect_error("the sample at " + std::to_string(at) + " of event id " + std::to_string(u64_at(good, at + 8)) +
                       " cut to " + std::to_string(shorter) + " bytes of " + std::to_string(size));
        });
      });
    }
  }
  EXPECT_EQ(seen.size(), 6u) << "a sample of each of the six scheduler events";
}

}  // namespace

// --- the damaged files of the table above, recorded by the program and analysed end to end ---

// Every damaged file ends the run with one ERROR line and status 1, and no table or CSV: read
// directly, or (for what the direct reader hands on) through the dump of the real tool, which
// fails on it. A file the dump reads after all gives its table and status 0.
TEST(SchedRecordingReader, EveryDamagedRecordingEndsTheProgramWithOneErrorAndStatusOne) {
  REQUIRE_FAKE_HOST();
  const auto good = recording_bytes();
  auto cases = damage_cases(good);
  cases.push_back({"a single byte", [](auto& b) { b.resize(1); }, outcome::unsupported, ""});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = good;
    c.change(bytes);
    harness::fake_host h({.cpus = 2, .threads_per_core = 1, .ccx_threads = 2, .nodes = 1});
    const std::string damaged = h.root() + "/damaged.data";
    harness::write_file(damaged, std::string(bytes.begin(), bytes.end()));
    h.tool("perf", "echo '  sched:sched_switch  sched:sched_stat_runtime  [Tracepoint event]'");
    // The recorder leaves the damaged file as its recording; the dump is the real tool's.
    h.tool(harness::dist_perf, "if [ \"$1 $2\" = 'sched record' ]; then cp '" + damaged +
                                   "' \"$4\"; exit 0; fi\n"
                                   "exec '" +
                                   std::string(DIST_DIR) + "/" + harness::dist_perf + "' \"$@\"");
    const std::string csv = h.root() + "/scratch/table.csv";
    auto r = h.run({"kavel_hostscope", "sched", "-d", "1", "-csv", csv}, {.private_tmp = true});
    size_t errors = 0;
    for (size_t at = r.output.find("ERROR: "); at != std::string::npos; at = r.output.find("ERROR: ", at + 1)) ++errors;
    if (c.expected == outcome::damaged || r.status != 0) {
      EXPECT_EQ(r.status, 1) << r.output;
      EXPECT_EQ(errors, 1u) << r.output;
      EXPECT_THAT(r.output, testing::ContainsRegex("ERROR: .*/tmp/kavel_sched\\.[A-Za-z0-9]{6}/perf\\.data is "
                                                   "(damaged: |empty\\.)"));
      EXPECT_THAT(r.output, testing::Not(HasSubstr("pid/tid"))) << "no table of a part of the file";
      EXPECT_FALSE(std::filesystem::exists(csv)) << "no CSV of a part of the file";
    } else {
      EXPECT_EQ(errors, 0u) << r.output;
      EXPECT_THAT(r.output, HasSubstr("pid/tid")) << "the dump read it";
    }
  }
}
