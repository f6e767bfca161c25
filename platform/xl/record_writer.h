// The record emitter: little-endian fields and BIFF records (a 2-byte type, a 2-byte body
// size, then the body) appended to an Output, the workbook stream.
//
// Records are staged in a small buffer and passed on whole, so a record's size can be
// filled in when it ends; the stream itself is never held in memory. A record body holds
// at most kMaxRecordBody bytes; longer data goes on in CONTINUE records, which only the
// shared-string table needs (sst_records.h). A failed write of the output makes ok()
// false; the writer then discards what follows.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/xl/output.h"

namespace lanzhou::xl {

inline constexpr std::size_t kMaxRecordBody = 8224;

namespace record {
inline constexpr std::uint16_t kEof = 0x000A;
inline constexpr std::uint16_t kDateMode = 0x0022;
inline constexpr std::uint16_t kFont = 0x0031;
inline constexpr std::uint16_t kContinue = 0x003C;
inline constexpr std::uint16_t kWindow1 = 0x003D;
inline constexpr std::uint16_t kCodePage = 0x0042;
inline constexpr std::uint16_t kDefColWidth = 0x0055;
inline constexpr std::uint16_t kColInfo = 0x007D;
inline constexpr std::uint16_t kBoundSheet = 0x0085;
inline constexpr std::uint16_t kPalette = 0x0092;
inline constexpr std::uint16_t kXf = 0x00E0;
inline constexpr std::uint16_t kSst = 0x00FC;
inline constexpr std::uint16_t kLabelSst = 0x00FD;
inline constexpr std::uint16_t kExtSst = 0x00FF;
inline constexpr std::uint16_t kDimensions = 0x0200;
inline constexpr std::uint16_t kWindow2 = 0x023E;
inline constexpr std::uint16_t kStyle = 0x0293;
inline constexpr std::uint16_t kBof = 0x0809;
}  // namespace record

class RecordWriter {
 public:
  // `out` must outlive the writer; the stream starts at out's offset 0.
  explicit RecordWriter(Output& out);
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  // Offset of the next byte in the stream.
  std::size_t position() const { return flushed_ + buffer_.size(); }
  bool ok() const { return ok_; }

  // Starts a record; what is appended until End() is its body.
  void Begin(std::uint16_t type) {
    assert(!open_);
    U16(type);
    U16(0);
    start_ = buffer_.size();
    open_ = true;
  }
  // Closes the record and writes its body size into its header.
  void End() {
    assert(open_ && body_size() <= kMaxRecordBody);
    const auto size = static_cast<std::uint16_t>(body_size());
    buffer_[start_ - 2] = static_cast<std::uint8_t>(size);
    buffer_[start_ - 1] = static_cast<std::uint8_t>(size >> 8);
    open_ = false;
    if (buffer_.size() >= kFlushSize) Flush();
  }
  // Bytes appended since Begin().
  std::size_t body_size() const { return buffer_.size() - start_; }

  void U8(std::uint8_t v) { buffer_.push_back(v); }
  void U16(std::uint16_t v) {
    buffer_.push_back(static_cast<std::uint8_t>(v));
    buffer_.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  void U32(std::uint32_t v) {
    U16(static_cast<std::uint16_t>(v));
    U16(static_cast<std::uint16_t>(v >> 16));
  }
  void Zeros(std::size_t n) { buffer_.insert(buffer_.end(), n, 0); }
  // A whole small record whose body is already laid out (the cells: millions of them).
  void Record(std::uint16_t type, std::span<const std::uint8_t> body) {
    assert(!open_ && body.size() <= kMaxRecordBody);
    U16(type);
    U16(static_cast<std::uint16_t>(body.size()));
    buffer_.insert(buffer_.end(), body.begin(), body.end());
    if (buffer_.size() >= kFlushSize) Flush();
  }
  // Code units as single bytes (every one is below 0x100) or as UTF-16LE.
  void Chars(std::u16string_view text, bool wide);
  // Bytes as they are (code units already one byte each).
  void Bytes(std::string_view bytes) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    buffer_.insert(buffer_.end(), p, p + bytes.size());
  }
  // A sheet or font name: 1-byte length, 1-byte flags, characters.
  void ShortText(std::u16string_view text);

  // Rewrites 4 bytes at stream offset `at`, written or still staged.
  void Patch32(std::size_t at, std::uint32_t v);
  // Passes every staged byte on. Call after the last record.
  void Flush();

 private:
  static constexpr std::size_t kFlushSize = 64 * 1024;

  Output& out_;
  std::vector<std::uint8_t> buffer_;
  std::size_t flushed_ = 0;  // stream bytes already passed to out_
  std::size_t start_ = 0;    // where the open record's body starts in buffer_
  bool open_ = false;
  bool ok_ = true;
};

// True when every code unit fits in one byte, so the text may be stored compressed.
bool FitsInBytes(std::u16string_view text);

}  // namespace lanzhou::xl
