// A result set as the backends hand it over: typed columns and rows of values already in
// their wire text form (see docs/recordset-xml.md), NULL as an empty optional.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lanzhou::server {

// The large pieces of result sets (their blocks of values and the tables that index them),
// kept for the next result when freed instead of going back to the C library: the server
// gives freed memory back to the system after each large result, so a usage result's pages
// would otherwise be faulted in afresh by every statement. Pieces from kRetainedPieceBytes
// on are kept in power-of-two sizes, together at most kRetainedBytes; smaller ones and the
// rest are plain allocations.
namespace result_memory {
inline constexpr std::size_t kRetainedPieceBytes = 256 * 1024;
inline constexpr std::size_t kRetainedBytes = 16 << 20;
void* Allocate(std::size_t bytes);
void Free(void* piece, std::size_t bytes);
// What is kept for reuse now.
std::size_t RetainedBytes();
// Gives every kept piece back to the C library.
void ReleaseRetained();

// A standard allocator over Allocate and Free, for the tables of a result set.
template <class T>
struct Allocator {
  using value_type = T;
  Allocator() = default;
  template <class U>
  Allocator(const Allocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(Allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) { Free(p, n * sizeof(T)); }
  friend bool operator==(const Allocator&, const Allocator&) { return true; }
};

// One block from Allocate, freed with its owner.
class Block {
 public:
  explicit Block(std::size_t size) : data_(static_cast<char*>(Allocate(size))), size_(size) {}
  Block(Block&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  Block& operator=(Block other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    return *this;
  }
  ~Block() {
    if (data_ != nullptr) Free(data_, size_);
  }
  char* get() const { return data_; }

 private:
  char* data_;
  std::size_t size_;
};
}  // namespace result_memory

enum class ColumnType {
  kString,    // text
  kInt,       // 32-bit integer
  kInt64,     // 64-bit integer
  kFloat,     // double, shortest round-trip text
  kDecimal,   // decimal text as the database gives it
  kDateTime,  // yyyy-mm-ddThh:mm:ss
  kBoolean,   // 0 or 1
  kBinary,    // lower-case hex digits
};

struct Column {
  std::string name;
  ColumnType type = ColumnType::kString;
  bool nullable = true;
  // Declared length in characters or bytes; 0: unknown or unlimited.
  std::int64_t max_length = 0;
};

// The values of a result set, row after row. Their bytes live in a few large arena blocks
// instead of one allocation per value, because a big result has hundreds of thousands of
// values. Move-only; the views it hands out stay valid until it is cleared, changed at that
// value or destroyed (a move keeps them valid). Rows may differ in width.
class ResultRows {
  struct Value {
    char* data;  // null: NULL
    std::size_t size;
  };

 public:
  // The values of one row; a NULL is an empty optional.
  class RowView {
   public:
    std::size_t size() const { return size_; }
    std::optional<std::string_view> operator[](std::size_t column) const {
      const Value& v = values_[column];
      if (v.data == nullptr) return std::nullopt;
      return std::string_view(v.data, v.size);
    }

   private:
    friend class ResultRows;
    RowView(const Value* values, std::size_t size) : values_(values), size_(size) {}
    const Value* values_;
    std::size_t size_;
  };

  ResultRows() = default;
  ResultRows(ResultRows&&) noexcept = default;
  ResultRows& operator=(ResultRows&&) noexcept = default;
  ResultRows(const ResultRows&) = delete;
  ResultRows& operator=(const ResultRows&) = delete;

  std::size_t size() const { return row_starts_.size(); }
  bool empty() const { return row_starts_.empty(); }
  RowView operator[](std::size_t row) const {
    const std::size_t first = row_starts_[row];
    const std::size_t end = row + 1 < row_starts_.size() ? row_starts_[row + 1] : values_.size();
    return RowView(values_.data() + first, end - first);
  }
  void clear();

  // The memory the values take: their bytes' blocks and the tables that index them.
  std::size_t bytes_held() const {
    return block_bytes_ + values_.capacity() * sizeof(Value) +
           row_starts_.capacity() * sizeof(std::size_t);
  }

  // Appends a whole row.
  void push_back(std::initializer_list<std::optional<std::string_view>> values);

  // Building a row value by value: StartRow(), then every value in column order, each
  // either AppendNull(), Append(text), or BeginValue(n) (room for at most n bytes, which
  // the caller fills) followed by EndValue(bytes written).
  void StartRow() { row_starts_.push_back(values_.size()); }
  void AppendNull() { values_.push_back({nullptr, 0}); }
  void Append(std::string_view text) {
    char* p = Allocate(text.size());
    if (!text.empty()) std::memcpy(p, text.data(), text.size());
    values_.push_back({p, text.size()});
  }
  char* BeginValue(std::size_t max_size);
  void EndValue(std::size_t size);

  // Replaces the value at (row, column) of an existing row with `text`; in place when it
  // is no longer than the value it replaces.
  void Replace(std::size_t row, std::size_t column, std::string_view text);

 private:
  static constexpr std::size_t kBlockSize = 256 * 1024;

  // Room for `size` bytes that stay where they are.
  char* Allocate(std::size_t size) {
    if (size == 0 || size > free_size_) return AllocateSlow(size);
    char* p = free_;
    free_ += size;
    free_size_ -= size;
    return p;
  }
  char* AllocateSlow(std::size_t size);

  std::vector<Value, result_memory::Allocator<Value>> values_;
  // The index in values_ of each row's first value.
  std::vector<std::size_t, result_memory::Allocator<std::size_t>> row_starts_;
  std::vector<result_memory::Block> blocks_;
  std::size_t block_bytes_ = 0;  // the sizes of blocks_ together
  char* free_ = nullptr;         // the unused end of the last full-size block
  std::size_t free_size_ = 0;
};

struct ResultSet {
  std::vector<Column> columns;
  ResultRows rows;
};

// Wire form of a date and time taken from a database: "yyyy-mm-dd hh:mm:ss[.fff]",
// "yyyy-mm-ddThh:mm:ss" or "yyyy-mm-dd" become "yyyy-mm-ddThh:mm:ss". Anything else gives
// nullopt.
std::optional<std::string> WireDateTime(std::string_view text);

// Lower-case hex digits of bytes.
std::string HexBytes(std::string_view bytes);

// Writes the lower-case hex digits of `bytes` at `out` (2 × bytes.size() of room).
void WriteHexBytes(std::string_view bytes, char* out);

}  // namespace lanzhou::server

namespace lanzhou::server {

// Brings every value of every column to its type's wire form and keeps the schema honest:
// a date column whose values are all dates gets them as yyyy-mm-ddThh:mm:ss; an int column
// with a value beyond 32 bits becomes i8; a column with a value its type cannot hold (a
// text in an integer column, an unparsable date) becomes a string column with the values
// as given. Binary columns are expected in hex already.
void NormaliseColumns(ResultSet* result);

}  // namespace lanzhou::server
