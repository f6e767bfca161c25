#include "platform/ado/rowset.h"

#include <bit>
#include <cstring>
#include <optional>

#include "runtime/text.h"

namespace lanzhou::ado {
namespace {

using automation::Bstr;
using automation::Variant;

constexpr int kOffsetBits = 40;
constexpr std::uint64_t kOffsetMask = (std::uint64_t{1} << kOffsetBits) - 1;
constexpr std::uint64_t kMaxShortLength = (std::uint64_t{1} << (64 - kOffsetBits)) - 1;

// UTF-8 text as a Bstr: ASCII is widened straight into the Bstr's one allocation.
Bstr TextBstr(std::string_view utf8, bool ascii) {
  if (!ascii) return Bstr(Utf8ToWide(utf8));
  char16_t* data = nullptr;
  Bstr text = Bstr::Uninitialised(utf8.size(), &data);
  for (char c : utf8) *data++ = static_cast<char16_t>(static_cast<unsigned char>(c));
  return text;
}

bool IsAscii(std::string_view text) {
  std::uint8_t any = 0;
  for (char c : text) any |= static_cast<std::uint8_t>(c);
  return (any & 0x80) == 0;
}

}  // namespace

void Rowset::AddRow() {
  cells_.resize(cells_.size() + columns.size(), 0);
  flags_.resize(flags_.size() + columns.size(), kNull);
  ++row_count;
}

void Rowset::SetSpan(std::size_t column, std::size_t offset, std::size_t length, bool ascii) {
  const std::size_t slot = Slot(column);
  std::uint8_t flags = kPresent | (ascii ? kAscii : 0);
  if (length <= kMaxShortLength && offset <= kOffsetMask) {
    cells_[slot] = offset | (static_cast<std::uint64_t>(length) << kOffsetBits);
  } else {
    cells_[slot] = spans_.size();
    spans_.emplace_back(offset, length);
    flags |= kLong;
  }
  flags_[slot] = flags;
}

void Rowset::SetText(std::size_t column, std::string_view utf8) {
  const std::size_t offset = arena_.size();
  arena_.append(utf8);
  SetSpan(column, offset, utf8.size(), IsAscii(utf8));
}

void Rowset::SetArenaText(std::size_t column, std::size_t offset) {
  const std::string_view text = std::string_view(arena_).substr(offset);
  SetSpan(column, offset, text.size(), IsAscii(text));
}

void Rowset::SetBytes(std::size_t column, std::string_view bytes) {
  const std::size_t offset = arena_.size();
  arena_.append(bytes);
  SetSpan(column, offset, bytes.size(), false);
}

void Rowset::SetArenaBytes(std::size_t column, std::size_t offset) {
  SetSpan(column, offset, arena_.size() - offset, false);
}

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

void Rowset::ShrinkToFit() {
  cells_.shrink_to_fit();
  flags_.shrink_to_fit();
  spans_.shrink_to_fit();
  arena_.shrink_to_fit();
}

void Rowset::ValueAt(std::size_t row, std::size_t column, Variant* out) const {
  const std::size_t slot = row * columns.size() + column;
  const std::uint8_t flags = flags_[slot];
  const std::uint64_t cell = cells_[slot];
  if (!(flags & kPresent)) {
    out->SetNull();
    return;
  }
  auto span = [&] {
    if (flags & kLong) {
      const auto& [offset, length] = spans_[cell];
      return std::string_view(arena_).substr(offset, length);
    }
    return std::string_view(arena_).substr(cell & kOffsetMask, cell >> kOffsetBits);
  };
  switch (columns[column].type) {
    case ColumnType::kString:
      out->SetBstr(TextBstr(span(), flags & kAscii));
      return;
    case ColumnType::kInt:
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
