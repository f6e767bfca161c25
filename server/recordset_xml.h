// Writes a result set as an ADO XML persisted recordset (docs/recordset-xml.md).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "server/result_set.h"

namespace lanzhou::server {

class XmlBuffer;

// The recordset of one result set, written piece by piece so that the whole document need
// never be held. The schema is known only once every value is (a column's type follows its
// values), so it works on a complete result set. Borrows `result`, which must outlive it.
class RecordsetXmlWriter {
 public:
  // Takes the next bytes; false stops the writing.
  using PieceSink = std::function<bool(std::string_view bytes)>;

  explicit RecordsetXmlWriter(const ResultSet& result);

  // The recordset's size in bytes: exact when no value needs escaping, else less.
  std::size_t expected_size() const { return expected_size_; }

  // Hands the bytes to `sink` in order, in pieces of at least `piece_bytes` (the last one
  // may be shorter) that end at row boundaries. True when `sink` took every piece. The
  // piece a call of `sink` sees is valid only during that call.
  bool Write(std::size_t piece_bytes, const PieceSink& sink) const;

 private:
  friend std::string RecordsetXml(const ResultSet& result);

  // Writes everything into `out`, calling flush(last) after each row (false) and once at
  // the end (true); stops when flush returns false.
  template <typename Flush>
  void WriteTo(XmlBuffer& out, Flush&& flush) const;

  const ResultSet& result_;
  std::string schema_;                // everything before the first row
  std::vector<std::string> openers_;  // " name='" of each column
  std::size_t expected_size_ = 0;
};

// The UTF-8 bytes of `result` as an XML persisted recordset.
std::string RecordsetXml(const ResultSet& result);

}  // namespace lanzhou::server
