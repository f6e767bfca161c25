// The shared-string table of one save: every distinct text that a cell shows, once,
// numbered in the order of the cells that first show it. Cells refer to their text by
// that number.
//
// It is built from the cells' text ids in one pass: texts are hashed in order and looked
// up in an open-addressing table whose slots are fetched ahead of use, so that hundreds
// of thousands of distinct texts cost little more than reading them.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/xl/text_store.h"

namespace lanzhou::xl {

class SharedStringTable {
 public:
  // `cell_texts`: the text id of every cell to be written, in the order of writing.
  // Throws std::bad_alloc when memory runs out.
  SharedStringTable(const TextStore& store, std::span<const std::uint32_t> cell_texts);

  // The table index of the text with `text_id`, which must be one of the cells'.
  std::uint32_t IndexOf(std::uint32_t text_id) const { return index_of_[text_id]; }
  // Distinct texts.
  std::size_t size() const { return first_ids_.size(); }
  StoredText at(std::uint32_t index) const { return store_.at(first_ids_[index]); }
  // Cells that refer to the table.
  std::uint32_t references() const { return references_; }

  static std::uint32_t Hash(const StoredText& text);

 private:
  const TextStore& store_;
  std::vector<std::uint32_t> index_of_;   // per text id; only the cells' ids are set
  std::vector<std::uint32_t> first_ids_;  // per table index: the first id with that text
  std::uint32_t references_ = 0;
};

}  // namespace lanzhou::xl
