#include "outside_tools/recording_file.h"

#include <cstring>

#include "outside_tools/byte_cursor.h"

namespace outside {

namespace {

// "PERFILE2" read as a little-endian number, as the recorder writes it on such a machine.
constexpr std::uint64_t file_magic = 0x32454c4946524550ULL;
// The header of a file written to a pipe ends after magic and size.
constexpr std::uint64_t pipe_header_size = 16;

// An offset and size as stored in the file, not to be used until section_bytes has checked them.
struct section {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

section read_section(byte_cursor& in, const char* what) {
  section s;
  s.offset = in.number<std::uint64_t>(what);
  s.size = in.number<std::uint64_t>(what);
  return s;
}

// The bytes of a section, checked against the file's size without overflowing.
std::span<const unsigned char> section_bytes(std::span<const unsigned char> file, section s, const char* what) {
  // The first test keeps the subtraction from wrapping, where offset + size could. In a file of
  // 100 bytes, offset 90 with size 20 fails because 20 > 10.
  if (s.offset > file.size() || s.size > file.size() - s.offset)
    throw recording_file::damaged(std::string(what) + " lies past the end of the file");
  return file.subspan(static_cast<size_t>(s.offset), static_cast<size_t>(s.size));
}

}  // namespace

recording_file recording_file::open(const std::string& path) {
  mapped_file map = mapped_file::open(path);
  // Taken before the map is moved into the object; the view relies on the mapping staying at its
  // address through that move.
  auto bytes = map.bytes();
  return recording_file(std::move(map), bytes);
}

recording_file recording_file::over(std::span<const unsigned char> bytes) {
  return recording_file(std::nullopt, bytes);
}

recording_file::recording_file(std::optional<mapped_file> map, std::span<const unsigned char> bytes)
    : map_(std::move(map)), bytes_(bytes) {
  read_header();
}

void recording_file::read_header() {
  try {
    byte_cursor in(bytes_);
    if (bytes_.size() < sizeof(std::uint64_t)) throw unsupported("it is too short to be one of the recorder's files");
    auto magic = in.number<std::uint64_t>("the file's magic");
    if (magic == __builtin_bswap64(file_magic))
      throw unsupported("it was recorded on a machine of the other byte order");
    if (magic != file_magic) throw unsupported("it does not begin as the recorder's files do");
    auto header_size = in.number<std::uint64_t>("the file header");
    if (header_size == pipe_header_size) throw unsupported("it was written as a stream (pipe mode)");
    auto attr_size = in.number<std::uint64_t>("the file header");
    section attrs = read_section(in, "the file header");
    section data = read_section(in, "the file header");
    read_section(in, "the file header");  // event types: unused by the recorder for years
    for (auto& word : features_) word = in.number<std::uint64_t>("the feature bits");
    if (header_size < in.position() || header_size > bytes_.size())
      throw damaged("the file header's size does not fit the file");
    data_ = section_bytes(bytes_, data, "the data section");

    auto attr_bytes = section_bytes(bytes_, attrs, "the attribute section");
    // The smallest attribute the recorder ever wrote, and the section of its ids after it.
    constexpr std::uint64_t first_attr_size = PERF_ATTR_SIZE_VER0;
    if (attr_size < first_attr_size + sizeof(section)) throw damaged("the attribute entries are too small");
    if (attr_bytes.size() % attr_size != 0) throw damaged("the attribute section is not whole entries");
    for (std::uint64_t at = 0; at < attr_bytes.size(); at += attr_size) {
      byte_cursor entry(attr_bytes.subspan(static_cast<size_t>(at), static_cast<size_t>(attr_size)));
      attribute a;
      // The attribute's own size says how much of it the recorder knew; the ids follow that.
      std::uint32_t known = 0;
      auto head = entry.take(8, "an attribute");
      std::memcpy(&known, head.data() + 4, sizeof known);
      if (known == 0) known = static_cast<std::uint32_t>(first_attr_size);
      if (known < 8 || known + sizeof(section) > attr_size) throw damaged("an attribute's size does not fit its entry");
      auto rest = entry.take(known - 8, "an attribute");
      std::memcpy(&a.attr, head.data(), 8);
      if (!rest.empty())
        std::memcpy(reinterpret_cast<unsigned char*>(&a.attr) + 8, rest.data(),
                    std::min<size_t>(rest.size(), sizeof(a.attr) - 8));
      section ids = read_section(entry, "an attribute");
      auto id_bytes = section_bytes(bytes_, ids, "an attribute's ids");
      if (id_bytes.size() % 8 != 0) throw damaged("an attribute's ids are not whole numbers");
      a.ids.resize(id_bytes.size() / 8);
      if (!a.ids.empty()) std::memcpy(a.ids.data(), id_bytes.data(), id_bytes.size());
      attributes_.push_back(std::move(a));
    }
  } catch (const byte_cursor::past_end& e) {
    throw damaged(e.what());
  }
  // The sections of features this reader does not use are checked all the same: a file cut
  // anywhere, even in its last section, is damaged rather than read as if whole.
  for (int bit = 0; bit < 256; ++bit) feature(bit);
  if (has_feature(feature_compressed)) throw unsupported("its records are compressed");
}

bool recording_file::has_feature(int bit) const {
  if (bit < 0 || bit >= 256) return false;
  // Bit 70, for example, is bit 6 of word 1.
  return (features_[bit / 64] >> (bit % 64)) & 1;
}

std::optional<std::span<const unsigned char>> recording_file::feature(int bit) const {
  if (!has_feature(bit)) return std::nullopt;
  // One section each for the bits set, in bit order, right after the data section.
  size_t index = 0;
  // The table has no entries for clear bits, so the index counts the set bits below this one. With
  // bits 1, 3 and 7 set, bit 7 has index 2 and its entry starts 32 bytes into the table.
  for (int b = 0; b < bit; ++b) index += has_feature(b) ? 1 : 0;
  // data_ is a view into bytes_, so the pointer difference is its offset in the file, even when it
  // is empty.
  size_t table = static_cast<size_t>(data_.data() - bytes_.data()) + data_.size();
  if (table > bytes_.size()) throw damaged("the feature sections lie past the end of the file");
  byte_cursor in(bytes_.subspan(table));
  try {
    in.skip(index * sizeof(section), "the table of feature sections");
    section s = read_section(in, "the table of feature sections");
    return section_bytes(bytes_, s, "a feature section");
  } catch (const byte_cursor::past_end& e) {
    throw damaged(e.what());
  }
}

void recording_file::done_before(const unsigned char* at) {
  // Does nothing for an object made by over(), which has no map, or for a pointer outside the
  // file's bytes.
  if (map_ && at >= bytes_.data() && at <= bytes_.data() + bytes_.size())
    map_->done_before(static_cast<size_t>(at - bytes_.data()));
}

bool recording_file::next_record(record& out) {
  if (data_at_ == data_.size()) return false;
  constexpr size_t header = sizeof(perf_event_header);
  if (data_.size() - data_at_ < header) throw damaged("the last record of the data section is cut short");
  perf_event_header h;
  std::memcpy(&h, data_.data() + data_at_, header);
  // A size of 0 would otherwise leave the position where it is and repeat the same record forever.
  if (h.size < header) throw damaged("a record's size is below its header");
  if (h.size > data_.size() - data_at_) throw damaged("a record runs past the end of the data section");
  out.type = h.type;
  out.misc = h.misc;
  out.bytes = data_.subspan(data_at_, h.size);
  // Moves on only after every check, so a call after a damaged record throws again instead of
  // skipping it.
  data_at_ += h.size;
  return true;
}

}  // namespace outside
