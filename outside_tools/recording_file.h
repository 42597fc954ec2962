// The recorder's trace file (as `perf record` writes it to a file), mapped read-only: its
// header, its event attributes with their sample ids, its feature sections, and the records
// of its data section in file order. Fields are in the byte order of the machine that
// recorded; a file of the other byte order is refused as unsupported.
//
// Every offset and length is checked against the file's size before it is used, so a damaged
// file ends in `damaged`, never in a read outside the mapping. The file is expected to stay
// as it is while it is read (it is the run's own private trace).
#pragma once

#include <linux/perf_event.h>

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "outside_tools/mapped_file.h"

namespace outside {

class recording_file {
 public:
  // What the file holds is of a kind this reader does not take; what() names it.
  struct unsupported : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  // The file contradicts itself (a length or offset past its end, a record too short for
  // its kind); what() says where.
  struct damaged : std::runtime_error {
    using std::runtime_error::runtime_error;
  };

  // Record types of the recorder's own (written by the tool, not the kernel).
  static constexpr std::uint32_t finished_round = 68;
  static constexpr std::uint32_t compressed = 81;
  // Feature bits.
  static constexpr int feature_tracing_data = 1;
  static constexpr int feature_compressed = 27;

  struct attribute {
    perf_event_attr attr{};  // what the recorder knew of it; the rest stays zero
    std::vector<std::uint64_t> ids;
  };

  // One record of the data section: its header fields and its whole bytes (header included).
  struct record {
    std::uint32_t type = 0;
    std::uint16_t misc = 0;
    std::span<const unsigned char> bytes;
  };

  // Maps the file and reads its header and attributes. Throws sys_error when the file cannot
  // be opened or mapped, unsupported for pipe mode or the other byte order, damaged when the
  // header, an attribute or any feature section does not fit the file.
  static recording_file open(const std::string& path);
  // The same over bytes that the caller keeps alive (the fuzz target's input).
  static recording_file over(std::span<const unsigned char> bytes);

  const std::vector<attribute>& attributes() const { return attributes_; }
  bool has_feature(int bit) const;
  // The feature section of a bit that is set; nullopt when it is not set. Throws damaged
  // when the table of feature sections or the section itself does not fit the file.
  std::optional<std::span<const unsigned char>> feature(int bit) const;

  // The next record of the data section, in file order; false after the last. Throws damaged
  // for a record whose size is below its header or runs past the data section.
  bool next_record(record& out);
  // The bytes before `at` (a place in the file's bytes) will not be read again: their memory
  // may be given back.
  void done_before(const unsigned char* at);

 private:
  recording_file(std::optional<mapped_file> map, std::span<const unsigned char> bytes);
  void read_header();

  std::optional<mapped_file> map_;
  std::span<const unsigned char> bytes_;
  std::span<const unsigned char> data_;
  size_t data_at_ = 0;
  std::uint64_t features_[4] = {};
  std::vector<attribute> attributes_;
};

}  // namespace outside
