#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pmustat {

// The aggregate labels a reader has met, each numbered once; the same few hundred labels
// come back in every window.
class label_table {
 public:
  // The number of a label, given it a new one when it is new.
  std::uint32_t intern(std::string_view label);
  const std::string& text(std::uint32_t n) const { return texts_[n]; }
  size_t size() const { return texts_.size(); }

 private:
  struct view_hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::vector<std::string> texts_;
  std::unordered_map<std::string, std::uint32_t, view_hash, std::equal_to<>> numbers_;
  std::uint32_t last_ = 0;  // records of one aggregate mostly come in a run
};

}  // namespace pmustat
