#include "server/result_set.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <new>

#include "runtime/mutex.h"

namespace lanzhou::server {

namespace result_memory {
namespace {

// A large piece is mapped from the system and unmapped when it is not kept: the C library
// would keep a freed piece in its heap when earlier large frees raised its mapping threshold,
// and such pieces, freed by many threads into their own heaps, stayed resident long after
// their results were gone.
void* MapPiece(std::size_t bytes) {
  void* piece = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (piece == MAP_FAILED) throw std::bad_alloc();
  return piece;
}
void UnmapPiece(void* piece, std::size_t bytes) { munmap(piece, bytes); }

// The kept pieces, by the power of two of their size.
class Retained {
 public:
  static Retained& Instance() {
    static Retained* const retained = new Retained();  // outlives every result set
    return *retained;
  }

  void* Take(int size_class) {
    MutexLock lock(&mu_);
    std::vector<void*>& list = free_[size_class];
    if (list.empty()) return nullptr;
    void* piece = list.back();
    list.pop_back();
    bytes_ -= std::size_t{1} << size_class;
    return piece;
  }

  // False when keeping it would pass the bound.
  bool Keep(void* piece, int size_class) {
    const std::size_t size = std::size_t{1} << size_class;
    MutexLock lock(&mu_);
    if (bytes_ + size > kRetainedBytes) return false;
    free_[size_class].push_back(piece);
    bytes_ += size;
    return true;
  }

  std::size_t bytes() {
    MutexLock lock(&mu_);
    return bytes_;
  }

  void ReleaseAll() {
    MutexLock lock(&mu_);
    for (int size_class = 0; size_class < kClasses; ++size_class) {
      for (void* piece : free_[size_class]) UnmapPiece(piece, std::size_t{1} << size_class);
      free_[size_class].clear();
    }
    bytes_ = 0;
  }

 private:
  static constexpr int kClasses = 64;
  Mutex mu_;
  std::vector<void*> free_[kClasses] GUARDED_BY(mu_);
  std::size_t bytes_ GUARDED_BY(mu_) = 0;
};

// The power of two of the size a piece of `bytes` is kept in.
int SizeClass(std::size_t bytes) { return std::bit_width(bytes - 1); }

}  // namespace

void* Allocate(std::size_t bytes) {
  if (bytes < kRetainedPieceBytes) return ::operator new(bytes);
  const int size_class = SizeClass(bytes);
  if (void* piece = Retained::Instance().Take(size_class)) return piece;
  return MapPiece(std::size_t{1} << size_class);
}

void Free(void* piece, std::size_t bytes) {
  if (bytes < kRetainedPieceBytes) {
    ::operator delete(piece);
    return;
  }
  const int size_class = SizeClass(bytes);
  if (!Retained::Instance().Keep(piece, size_class)) {
    UnmapPiece(piece, std::size_t{1} << size_class);
  }
}

std::size_t RetainedBytes() { return Retained::Instance().bytes(); }

void ReleaseRetained() { Retained::Instance().ReleaseAll(); }

}  // namespace result_memory

namespace {
// Where an empty text points, so that it differs from NULL without taking arena room.
char empty_text[1] = {0};
}  // namespace

void ResultRows::clear() {
  values_.clear();
  row_starts_.clear();
  blocks_.clear();
  block_bytes_ = 0;
  free_ = nullptr;
  free_size_ = 0;
}

void ResultRows::push_back(std::initializer_list<std::optional<std::string_view>> values) {
  StartRow();
  for (const std::optional<std::string_view>& v : values) {
    if (v) {
      Append(*v);
    } else {
      AppendNull();
    }
  }
}

char* ResultRows::AllocateSlow(std::size_t size) {
  if (size == 0) return empty_text;
  // Invariant: free_ is the end of the last full-size block, so a large value in a block
  // of its own leaves that room for later values.
  if (size > kBlockSize / 4) {
    blocks_.emplace_back(size);
    block_bytes_ += size;
    return blocks_.back().get();
  }
  blocks_.emplace_back(kBlockSize);  // not zeroed: every byte is written before use
  block_bytes_ += kBlockSize;
  free_ = blocks_.back().get() + size;
  free_size_ = kBlockSize - size;
  return blocks_.back().get();
}

char* ResultRows::BeginValue(std::size_t max_size) {
  char* p = Allocate(max_size);
  values_.push_back({p, max_size});
  return p;
}

void ResultRows::EndValue(std::size_t size) {
  Value& v = values_.back();
  // Give back what the value did not use when it is still the end of the free block.
  if (v.data + v.size == free_) {
    free_ -= v.size - size;
    free_size_ += v.size - size;
  }
  v.size = size;
  if (size == 0) v.data = empty_text;
}

void ResultRows::Replace(std::size_t row, std::size_t column, std::string_view text) {
  Value& v = values_[row_starts_[row] + column];
  if (v.data != nullptr && text.size() <= v.size && v.data != empty_text) {
    std::memmove(v.data, text.data(), text.size());
    v.size = text.size();
    return;
  }
  char* p = Allocate(text.size());
  if (!text.empty()) std::memcpy(p, text.data(), text.size());
  v = {p, text.size()};
}

namespace {

bool Digits(std::string_view s, size_t from, size_t count) {
  if (from + count > s.size()) return false;
  for (size_t i = from; i < from + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

constexpr std::size_t kWireDateTimeSize = 19;

// Writes the wire form of date and time `t` at `out` (19 bytes) when `t` is one of the
// forms WireDateTime accepts; false otherwise. Allocates nothing: a usage result has a date
// in every row.
bool ToWireDateTime(std::string_view t, char* out) {
  // yyyy-mm-dd
  if (!(t.size() >= 10 && Digits(t, 0, 4) && t[4] == '-' && Digits(t, 5, 2) && t[7] == '-' &&
        Digits(t, 8, 2))) {
    return false;
  }
  if (t.size() == 10) {
    std::memcpy(out, t.data(), 10);
    std::memcpy(out + 10, "T00:00:00", 9);
    return true;
  }
  // hh:mm:ss after a space or a T, then an optional fraction that the wire form drops.
  if (!((t[10] == ' ' || t[10] == 'T') && t.size() >= 19 && Digits(t, 11, 2) && t[13] == ':' &&
        Digits(t, 14, 2) && t[16] == ':' && Digits(t, 17, 2))) {
    return false;
  }
  if (t.size() > 19 && !(t[19] == '.' && t.size() > 20 && Digits(t, 20, t.size() - 20))) {
    return false;
  }
  std::memcpy(out, t.data(), kWireDateTimeSize);
  out[10] = 'T';
  return true;
}

}  // namespace

std::optional<std::string> WireDateTime(std::string_view t) {
  char out[kWireDateTimeSize];
  if (!ToWireDateTime(t, out)) return std::nullopt;
  return std::string(out, kWireDateTimeSize);
}

void WriteHexBytes(std::string_view bytes, char* out) {
  static const char kHex[] = "0123456789abcdef";
  for (const char b : bytes) {
    const auto u = static_cast<unsigned char>(b);
    *out++ = kHex[u >> 4];
    *out++ = kHex[u & 15];
  }
}

std::string HexBytes(std::string_view bytes) {
  std::string out(bytes.size() * 2, '\0');
  WriteHexBytes(bytes, out.data());
  return out;
}

namespace {

bool ParseInt64(std::string_view s, std::int64_t* v) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

bool IsDecimalText(std::string_view s) {
  size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  const size_t start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  bool digits = i > start;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const size_t f = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    digits = digits || i > f;
  }
  return digits && i == s.size();
}

bool IsFloatText(std::string_view s) {
  double d;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

// Characters of UTF-8 text: bytes that do not continue a sequence.
std::int64_t Utf8Chars(std::string_view v) {
  std::int64_t chars = 0;
  for (const char ch : v) chars += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  return chars;
}

}  // namespace

void NormaliseColumns(ResultSet* result) {
  ResultRows& rows = result->rows;
  for (size_t c = 0; c < result->columns.size(); ++c) {
    Column& col = result->columns[c];
    bool fits = true;
    bool beyond32 = false;
    for (size_t r = 0; r < rows.size() && fits; ++r) {
      const ResultRows::RowView row = rows[r];
      if (c >= row.size()) continue;
      const std::optional<std::string_view> value = row[c];
      if (!value) continue;
      const std::string_view v = *value;
      switch (col.type) {
        case ColumnType::kInt:
        case ColumnType::kInt64: {
          std::int64_t n;
          if (!ParseInt64(v, &n)) {
            fits = false;
          } else if (n < std::numeric_limits<std::int32_t>::min() ||
                     n > std::numeric_limits<std::int32_t>::max()) {
            beyond32 = true;
          }
          break;
        }
        case ColumnType::kFloat:
          fits = IsFloatText(v);
          break;
        case ColumnType::kDecimal:
          fits = IsDecimalText(v);
          break;
        case ColumnType::kDateTime: {
          char wire[kWireDateTimeSize];
          fits = ToWireDateTime(v, wire);
          break;
        }
        case ColumnType::kBoolean:
          fits = v == "0" || v == "1";
          break;
        case ColumnType::kString:
          // A declared length that a value exceeds (SQLite does not enforce it) is dropped.
          // A text has no more characters than bytes, so only a longer one is counted.
          if (col.max_length > 0 && static_cast<std::int64_t>(v.size()) > col.max_length &&
              Utf8Chars(v) > col.max_length) {
            col.max_length = 0;
          }
          break;
        case ColumnType::kBinary:
          if (col.max_length > 0 && static_cast<std::int64_t>(v.size() / 2) > col.max_length) {
            col.max_length = 0;
          }
          break;
      }
    }
    if (!fits) {
      col.type = ColumnType::kString;
      col.max_length = 0;
      continue;
    }
    if (col.type == ColumnType::kInt && beyond32) col.type = ColumnType::kInt64;
    if (col.type == ColumnType::kDateTime) {
      for (size_t r = 0; r < rows.size(); ++r) {
        const ResultRows::RowView row = rows[r];
        if (c >= row.size() || !row[c]) continue;
        char wire[kWireDateTimeSize];
        ToWireDateTime(*row[c], wire);
        rows.Replace(r, c, std::string_view(wire, kWireDateTimeSize));
      }
    }
  }
}

}  // namespace lanzhou::server
