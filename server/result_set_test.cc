/*
 * Checks the result-set pieces one at a time: date parsing and NormaliseColumns on small
 * hand-built results, the ways a ResultRows value can be written and read back (also after a
 * move), Replace and clear, the bytes_held figure, and the retained pool behind result_memory. The
 * pool test runs in a fixed order: it first empties the pool, then reads how much a freed result
 * leaves kept, then checks what a second result takes from it. Its last part asks the kernel,
 * through mincore in Mapped, whether freed pieces are still mapped.
 */
#include "server/result_set.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace lanzhou::server {
namespace {

// Whether the whole page range under [p, p + size) is mapped in this process.
bool Mapped(void* p, std::size_t size) {
  // The range is widened down to a page boundary because mincore takes a page-aligned start; for
  // example, with 4096-byte pages, p = 0x1010 and size 0x2000 give start 0x1000, end 0x3010 and a
  // vector of 3 bytes, one per page as mincore fills them.
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(p) & ~(page - 1);
  const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(p) + size;
  std::vector<unsigned char> pages((end - start + page - 1) / page);
  // mincore fails with ENOMEM when part of the range is not mapped, so only that failure counts as
  // unmapped; success, or any other error, reads as mapped.
  return mincore(reinterpret_cast<void*>(start), end - start, pages.data()) == 0 || errno != ENOMEM;
}

TEST(ResultSetTest, WireDateTimeAcceptsDatabaseForms) {
  EXPECT_EQ(WireDateTime("2024-03-05 14:07:09"), "2024-03-05T14:07:09");
  EXPECT_EQ(WireDateTime("2024-03-05T14:07:09"), "2024-03-05T14:07:09");
  EXPECT_EQ(WireDateTime("2024-03-05 14:07:09.250"), "2024-03-05T14:07:09");
  EXPECT_EQ(WireDateTime("2024-03-05"), "2024-03-05T00:00:00");
  EXPECT_EQ(WireDateTime("2024-3-5"), std::nullopt);
  EXPECT_EQ(WireDateTime("yesterday"), std::nullopt);
  EXPECT_EQ(WireDateTime("2024-03-05 14:07"), std::nullopt);
  EXPECT_EQ(WireDateTime("2024-03-05 14:07:09x"), std::nullopt);
}

// Traced per column: "soon" cannot be a date, so "bad" becomes a string column, and its
// "2024-01-01" stays as given rather than gaining a time; 5000000000 does not fit 32 bits, so "i"
// widens to 64; "x" turns "t" into a string column; "abc" has three characters against a declared
// 2.
TEST(ResultSetTest, NormaliseKeepsTheSchemaHonest) {
  ResultSet r;
  r.columns = {{"d", ColumnType::kDateTime, true, 0},
               {"bad", ColumnType::kDateTime, true, 0},
               {"i", ColumnType::kInt, true, 0},
               {"t", ColumnType::kInt, true, 0},
               {"s", ColumnType::kString, true, 2}};
  r.rows.push_back({"2024-01-01 00:00:00", "soon", "5000000000", "12", "岚舟"});
  r.rows.push_back({std::nullopt, "2024-01-01", "1", "x", "abc"});
  NormaliseColumns(&r);
  EXPECT_EQ(r.columns[0].type, ColumnType::kDateTime);
  EXPECT_EQ(r.rows[0][0], "2024-01-01T00:00:00");
  EXPECT_EQ(r.rows[1][0], std::nullopt);
  EXPECT_EQ(r.columns[1].type, ColumnType::kString);
  EXPECT_EQ(r.rows[1][1], "2024-01-01");
  EXPECT_EQ(r.columns[2].type, ColumnType::kInt64);
  EXPECT_EQ(r.columns[3].type, ColumnType::kString);
  EXPECT_EQ(r.columns[4].max_length, 0) << "a value longer than declared drops the length";
}

// The ways a value reaches the arena, at sizes that stay in a block, fill one up, and need
// a block of their own.
TEST(ResultRowsTest, EveryValueReadsBackAfterBuildingAndMoving) {
  // The sizes are set against the 256 KiB arena block: small values share a block, the 60 and 70
  // KiB ones use up its end, and the 300 KiB one is larger than a whole block. Each row therefore
  // holds more than 500 KiB, so 40 rows pass through many blocks.
  enum class How { kAppend, kNull, kBeginEnd, kBeginShorter, kBeginEmpty };
  struct Case {
    How how;
    std::size_t size;
  };
  const Case cases[] = {{How::kAppend, 0},
                        {How::kNull, 0},
                        {How::kAppend, 1},
                        {How::kAppend, 19},
                        {How::kBeginEnd, 32},
                        {How::kBeginShorter, 32},
                        {How::kBeginEmpty, 32},
                        {How::kAppend, 60 * 1024},
                        {How::kAppend, 70 * 1024},
                        {How::kAppend, 300 * 1024},
                        {How::kBeginShorter, 100 * 1024}};
  // Every value's expected text (nullopt for NULL), row after row; 40 rows of all cases so
  // that the blocks fill up and the cursor moves on.
  std::vector<std::optional<std::string>> want;
  ResultRows rows;
  for (int r = 0; r < 40; ++r) {
    rows.StartRow();
    for (const Case& c : cases) {
      // want.size() is the index of the value about to be written, so each value gets a different
      // letter from the one before it; any overlap between neighbouring values then shows up as
      // wrong bytes.
      const std::string text(c.size, static_cast<char>('a' + (r + want.size()) % 26));
      switch (c.how) {
        case How::kAppend:
          rows.Append(text);
          want.push_back(text);
          break;
        case How::kNull:
          rows.AppendNull();
          want.push_back(std::nullopt);
          break;
        case How::kBeginEnd:
          std::memcpy(rows.BeginValue(text.size()), text.data(), text.size());
          rows.EndValue(text.size());
          want.push_back(text);
          break;
        case How::kBeginShorter:
          // Only half of the reserved room is written and ended, so the unused rest must not leak
          // into this value or the next one.
          std::memcpy(rows.BeginValue(text.size()), text.data(), text.size() / 2);
          rows.EndValue(text.size() / 2);
          want.push_back(text.substr(0, text.size() / 2));
          break;
        case How::kBeginEmpty:
          // Reserving room and then ending with 0 bytes must give an empty text, not a NULL.
          rows.BeginValue(text.size());
          rows.EndValue(0);
          want.push_back(std::string());
          break;
      }
    }
  }
  const auto check = [&](const ResultRows& got) {
    ASSERT_EQ(got.size(), 40u);
    std::size_t k = 0;
    for (std::size_t r = 0; r < got.size(); ++r) {
      const ResultRows::RowView row = got[r];
      ASSERT_EQ(row.size(), std::size(cases));
      for (std::size_t c = 0; c < row.size(); ++c, ++k) {
        SCOPED_TRACE(testing::Message() << "row " << r << " case " << c);
        // Presence is compared first, so a NULL read back as empty text (or the reverse) fails
        // here rather than being hidden by the text comparison.
        ASSERT_EQ(row[c].has_value(), want[k].has_value());
        if (want[k]) {
          // EXPECT_TRUE reports only the expression on failure, so a mismatch does not print
          // values of up to 300 KiB.
          EXPECT_TRUE(*row[c] == *want[k]);
        }
      }
    }
  };
  check(rows);
  // The views handed out must still read correctly after the move, because the blocks move with
  // the object rather than being copied.
  const ResultRows moved = std::move(rows);
  check(moved);
}

// Covers a shorter text (written in place), a longer one (written elsewhere), an empty or NULL
// value replaced by text, text replaced by empty, and an equal length. The one-value second row
// checks that the row index is not moved by any of them.
TEST(ResultRowsTest, ReplaceKeepsNeighboursWhetherInPlaceOrNot) {
  const struct {
    std::optional<std::string_view> before;
    std::string_view after;
  } cases[] = {
      {"2024-03-05 14:07:09.250", "2024-03-05T14:07:09"},  // shorter: in place
      {"2024-03-05", "2024-03-05T00:00:00"},               // longer: elsewhere
      {"", "abc"},
      {std::nullopt, "x"},
      {"abc", ""},
      {"same", "SAME"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.after));
    ResultRows rows;
    rows.push_back({"left", c.before, "right"});
    rows.push_back({"below"});
    rows.Replace(0, 1, c.after);
    EXPECT_EQ(rows[0][0], "left");
    EXPECT_EQ(rows[0][1], c.after);
    EXPECT_EQ(rows[0][2], "right");
    ASSERT_EQ(rows[1].size(), 1u);
    EXPECT_EQ(rows[1][0], "below");
  }
}

// An empty text and a NULL must stay different, and after clear the object accepts new rows as if
// it were new.
TEST(ResultRowsTest, EmptyTextIsNotNullAndClearEmpties) {
  ResultRows rows;
  rows.push_back({"", std::nullopt});
  ASSERT_TRUE(rows[0][0].has_value());
  EXPECT_EQ(rows[0][0]->size(), 0u);
  EXPECT_FALSE(rows[0][1].has_value());
  rows.clear();
  EXPECT_TRUE(rows.empty());
  rows.push_back({"again"});
  EXPECT_EQ(rows[0][0], "again");
}

// What a result holds is what its admission is charged: every byte of its values (a large
// value in a block of its own too) and the tables that index them, and nothing once cleared.
TEST(ResultRowsTest, BytesHeldCountValuesAndTheirTables) {
  ResultRows rows;
  EXPECT_EQ(rows.bytes_held(), 0u);
  const std::string large(1 << 20, 'x');
  for (int i = 0; i < 10000; ++i) rows.push_back({"a value of some length", std::nullopt});
  rows.push_back({large, large});
  // The lower bound counts both 1 MiB values, 10000 copies of the 22-byte text, and 20002 Value
  // entries (two per row) of a pointer and a size each. NULLs take no bytes.
  EXPECT_GE(rows.bytes_held(), 2 * large.size() + 10000 * 22 + 20002 * 2 * sizeof(void*));
  // At most 4 MiB may be spent on block slack and table growth beyond those bytes.
  EXPECT_LT(rows.bytes_held(), 2 * large.size() + (4 << 20));
  rows.clear();
  // The figure is read after the object is replaced by a new empty one, so nothing from the old
  // tables may still be counted.
  rows = ResultRows();
  EXPECT_EQ(rows.bytes_held(), 0u);
}

// A large result's blocks and tables are kept when it goes and serve the next result, whose
// values read back as written; what is kept never passes the bound, however much is freed.
TEST(ResultRowsTest, LargePiecesServeTheNextResultWithinTheBound) {
  namespace memory = result_memory;
  // 40000 rows of two values give tables of 80000 values and 40000 row starts, well above
  // kRetainedPieceBytes, so freeing them feeds the pool.
  const auto build = [](ResultRows* rows, char tag) {
    for (int i = 0; i < 40000; ++i) {
      rows->push_back({std::string(30, tag), std::to_string(i)});
    }
  };
  // Empties the pool first, so the figures read below come only from this test.
  memory::ReleaseRetained();
  ASSERT_EQ(memory::RetainedBytes(), 0u);
  {
    ResultRows first;
    build(&first, 'a');
  }
  const std::size_t kept = memory::RetainedBytes();
  EXPECT_GE(kept, 2 * memory::kRetainedPieceBytes) << "the first result's pieces";
  {
    ResultRows second;
    build(&second, 'b');
    // Building the same shape again must take pieces from the pool, so less remains kept while the
    // second result is alive.
    EXPECT_LT(memory::RetainedBytes(), kept) << "the second result takes pieces kept";
    for (const std::size_t r : {std::size_t{0}, std::size_t{20000}, std::size_t{39999}}) {
      EXPECT_EQ(second[r][0], std::string(30, 'b'));
      EXPECT_EQ(second[r][1], std::to_string(r));
    }
  }

  std::vector<void*> pieces;
  // Six pieces of 4 MiB give 24 MiB, more than the 16 MiB bound, so some of them must be handed
  // back instead of kept. At least half of the bound should still be kept.
  for (int i = 0; i < 6; ++i) pieces.push_back(memory::Allocate(memory::kRetainedBytes / 4));
  for (void* piece : pieces) memory::Free(piece, memory::kRetainedBytes / 4);
  EXPECT_LE(memory::RetainedBytes(), memory::kRetainedBytes);
  EXPECT_GE(memory::RetainedBytes(), memory::kRetainedBytes / 2);
  memory::ReleaseRetained();
  EXPECT_EQ(memory::RetainedBytes(), 0u);

  // A piece that is not kept leaves the process at once, even after a large free of the C
  // library's own has raised the size from which it maps memory instead of keeping it.
  ::operator delete(::operator new(memory::kRetainedBytes));
  // The pool is empty after ReleaseRetained, so this first 16 MiB piece fills it exactly when
  // freed, and the second cannot be kept. The memset makes the second piece's pages resident, so
  // seeing them unmapped afterwards shows they really were given back.
  void* const kept_piece = memory::Allocate(memory::kRetainedBytes);
  void* const other = memory::Allocate(memory::kRetainedBytes);
  std::memset(other, 1, memory::kRetainedBytes);
  memory::Free(kept_piece, memory::kRetainedBytes);
  memory::Free(other, memory::kRetainedBytes);
  EXPECT_EQ(memory::RetainedBytes(), memory::kRetainedBytes);
  EXPECT_FALSE(Mapped(other, memory::kRetainedBytes)) << "the piece beyond the keep";
  memory::ReleaseRetained();
  EXPECT_FALSE(Mapped(kept_piece, memory::kRetainedBytes)) << "the kept piece, released";
}

// Each accepted date form must come out in wire form, NULL must stay NULL, and rewriting a date
// must not disturb the string column next to it.
TEST(ResultSetTest, NormaliseWritesEveryDateFormInWireForm) {
  const struct {
    std::optional<std::string_view> value;
    std::optional<std::string_view> wire;
  } cases[] = {
      {"2024-03-05 14:07:09", "2024-03-05T14:07:09"},
      {"2024-03-05T14:07:09", "2024-03-05T14:07:09"},
      {"2024-03-05 14:07:09.123456", "2024-03-05T14:07:09"},
      {"2024-03-05", "2024-03-05T00:00:00"},
      {std::nullopt, std::nullopt},
  };
  ResultSet r;
  r.columns = {{"d", ColumnType::kDateTime, true, 0}, {"s", ColumnType::kString, true, 0}};
  for (const auto& c : cases) r.rows.push_back({c.value, "next"});
  NormaliseColumns(&r);
  EXPECT_EQ(r.columns[0].type, ColumnType::kDateTime);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r.rows[i][0], cases[i].wire);
    EXPECT_EQ(r.rows[i][1], "next");
  }
}

// The declared length is compared with UTF-8 characters: "岚舟" is six bytes but two characters, so
// it fits a length of 2 and the length is kept. A third character drops the length to 0, and the
// value itself is never changed.
TEST(ResultSetTest, DeclaredLengthCountsCharactersNotBytes) {
  const struct {
    std::string_view value;
    std::int64_t max_length;
    std::int64_t kept;
  } cases[] = {
      {"岚舟", 2, 2},   // six bytes, two characters
      {"岚舟x", 2, 0},  // three characters
      {"ab", 2, 2},    {"abc", 2, 0}, {"", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value));
    ResultSet r;
    r.columns = {{"s", ColumnType::kString, true, c.max_length}};
    r.rows.push_back({c.value});
    NormaliseColumns(&r);
    EXPECT_EQ(r.columns[0].max_length, c.kept);
    EXPECT_EQ(r.rows[0][0], c.value);
  }
}

TEST(ResultSetTest, HexBytesIsLowerCase) {
  // The explicit length 3 keeps the leading zero byte, which a plain C string literal would end
  // at.
  EXPECT_EQ(HexBytes(std::string("\x00\xff\x1a", 3)), "00ff1a");
}

}  // namespace
}  // namespace lanzhou::server
