/*
 * Numbers labels by their index in texts_, so text(n) undoes intern.
 */
#include "kavel_pmustat/label_table.h"

namespace pmustat {

std::uint32_t label_table::intern(std::string_view label) {
  // The size test keeps last_, initially 0, from indexing an empty table.
  if (last_ < texts_.size() && texts_[last_] == label) return last_;
  auto it = numbers_.find(label);
  if (it == numbers_.end()) {
    auto n = static_cast<std::uint32_t>(texts_.size());
    texts_.emplace_back(label);
    it = numbers_.emplace(texts_.back(), n).first;
  }
  last_ = it->second;
  return last_;
}

}  // namespace pmustat
