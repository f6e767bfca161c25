/*
 * Stores a rowset's cells in two parallel arrays: one 64-bit cell and one flag byte per cell, row
 * after row, and within a row column after column. Integers, booleans, reals and dates are held in
 * the cell itself. Text and bytes are copied into shared fixed-size chunks, or into their own
 * allocation when at least a chunk long, and the cell records where to find them. ValueAt turns a
 * cell back into a Variant according to its column's type.
 */
#include "platform/ado/rowset.h"

#include <bit>
#include <cstring>
#include <optional>

#include "runtime/text.h"

namespace lanzhou::ado {
namespace {

using automation::Bstr;
using automation::Variant;

// UTF-8 text as a Bstr: ASCII is widened straight into the Bstr's one allocation.
Bstr TextBstr(std::string_view utf8, bool ascii) {
  if (!ascii) return Bstr(Utf8ToWide(utf8));
  char16_t* data = nullptr;
  Bstr text = Bstr::Uninitialised(utf8.size(), &data);
  // Each ASCII byte is its own UTF-16 code unit, so widening byte by byte gives the same text as a
  // full UTF-8 conversion.
  for (char c : utf8) *data++ = static_cast<char16_t>(static_cast<unsigned char>(c));
  return text;
}

bool IsAscii(std::string_view text) {
  // Eight bytes at a time: every text of every row is looked at.
  const char* p = text.data();
  std::size_t n = text.size();
  std::uint64_t any = 0;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    any |= w;
  }
  for (; n > 0; ++p, --n) any |= static_cast<std::uint8_t>(*p);
  // A set high bit in any byte survives the OR into its byte of the word, so one mask test covers
  // every byte.
  return (any & 0x8080808080808080ull) == 0;
}

}  // namespace

void Rowset::Reserve(std::size_t rows) {
  cells_.reserve(rows * columns.size());
  flags_.reserve(rows * columns.size());
}

void Rowset::AddRow() {
  // Every new cell starts at zero with kNull flags. A column whose attribute is absent from the
  // row therefore reads back as NULL.
  cells_.resize(cells_.size() + columns.size(), 0);
  flags_.resize(flags_.size() + columns.size(), kNull);
  ++row_count;
}

void Rowset::Store(std::size_t column, std::string_view bytes, bool ascii) {
  const std::size_t slot = Slot(column);
  const std::uint8_t flags = kPresent | (ascii ? kAscii : 0);
  // Values of kChunkSize bytes or more never go into a chunk. The cell then holds an index into
  // longs_, and kLong marks it.
  if (bytes.size() >= kChunkSize) {
    LongValue value{std::make_unique_for_overwrite<char[]>(bytes.size()), bytes.size()};
    std::memcpy(value.bytes.get(), bytes.data(), bytes.size());
    cells_[slot] = longs_.size();
    longs_.push_back(std::move(value));
    flags_[slot] = flags | kLong;
    return;
  }
  // An empty value uses no chunk space. Its cell of 0 has a zero length field, which Span reads
  // back as empty.
  if (bytes.empty()) {
    cells_[slot] = 0;
    flags_[slot] = flags;
    return;
  }
  // A value never straddles two chunks. If it does not fit in the rest of the current chunk, a new
  // chunk is started and the old chunk's unused tail is wasted.
  if (kChunkSize - used_ < bytes.size()) {
    chunks_.push_back(std::make_unique_for_overwrite<char[]>(kChunkSize));
    used_ = 0;
  }
  const std::uint64_t chunk = chunks_.size() - 1;
  std::memcpy(chunks_.back().get() + used_, bytes.data(), bytes.size());
  // The cell packs the chunk index, the offset into the chunk and the length, from high bits to
  // low. The length is always below kChunkSize, because longer values took the branch above.
  cells_[slot] =
      chunk << (2 * kChunkBits) | static_cast<std::uint64_t>(used_) << kChunkBits | bytes.size();
  used_ += bytes.size();
  flags_[slot] = flags;
}

std::string_view Rowset::Span(std::uint64_t cell, std::uint8_t flags) const {
  if (flags & kLong) return std::string_view(longs_[cell].bytes.get(), longs_[cell].length);
  constexpr std::uint64_t kMask = kChunkSize - 1;
  if ((cell & kMask) == 0) return std::string_view();  // empty: no chunk
  return std::string_view(chunks_[cell >> (2 * kChunkBits)].get() + ((cell >> kChunkBits) & kMask),
                          cell & kMask);
}

void Rowset::SetText(std::size_t column, std::string_view utf8) {
  Store(column, utf8, IsAscii(utf8));
}

void Rowset::SetBytes(std::size_t column, std::string_view bytes) { Store(column, bytes, false); }

void Rowset::SetInteger(std::size_t column, std::int64_t value) {
  const std::size_t slot = Slot(column);
  cells_[slot] = static_cast<std::uint64_t>(value);
  flags_[slot] = kPresent;
}

void Rowset::SetReal(std::size_t column, double value) {
  const std::size_t slot = Slot(column);
  cells_[slot] = std::bit_cast<std::uint64_t>(value);
  flags_[slot] = kPresent;
}

void Rowset::ValueAt(std::size_t row, std::size_t column, Variant* out) const {
  const std::size_t slot = row * columns.size() + column;
  const std::uint8_t flags = flags_[slot];
  const std::uint64_t cell = cells_[slot];
  if (!(flags & kPresent)) {
    out->SetNull();
    return;
  }
  auto span = [&] { return Span(cell, flags); };
  switch (columns[column].type) {
    case ColumnType::kString:
      out->SetBstr(TextBstr(span(), flags & kAscii));
      return;
    case ColumnType::kInt:
      // The cell was range-checked as a 32-bit value when it was read. Narrowing it back therefore
      // gives the stored value.
      out->SetI4(static_cast<std::int32_t>(static_cast<std::int64_t>(cell)));
      return;
    case ColumnType::kI8:
      out->SetI8(static_cast<std::int64_t>(cell));
      return;
    case ColumnType::kFloat:
      out->SetR8(std::bit_cast<double>(cell));
      return;
    case ColumnType::kDateTime:
      out->SetDate(std::bit_cast<double>(cell));
      return;
    case ColumnType::kBoolean:
      out->SetBool(cell != 0);
      return;
    case ColumnType::kNumber: {
      // Read once already when the rowset was made, so it reads again.
      const std::optional<automation::Decimal> value = automation::ParseDecimal(span());
      // If the text no longer parses as a decimal, the value becomes a default Decimal rather than
      // NULL.
      out->SetDecimal(value ? *value : automation::Decimal{});
      return;
    }
    case ColumnType::kBinHex: {
      const std::string_view bytes = span();
      auto array = automation::SafeArray::CreateBytes(0, bytes.size());
      if (!bytes.empty()) std::memcpy(array->data(), bytes.data(), bytes.size());
      out->SetByteArray(std::move(array));
      return;
    }
  }
  out->SetNull();
}

}  // namespace lanzhou::ado
