/*
 * Checks that the shared-string table keeps each distinct text once in order of first use, leaves
 * out texts no cell shows, and keeps texts apart that differ only in length or trailing zero
 * units.
 */
#include "platform/xl/shared_strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lanzhou::xl {
namespace {

// A distinct text per i: Text(12) is the two-character prefix followed by "12".
std::u16string Text(int i) {
  std::u16string t = u"文本";
  for (char c : std::to_string(i)) t += static_cast<char16_t>(c);
  return t;
}

TEST(SharedStringTable, EachDistinctTextOnceInOrderOfFirstUse) {
  TextStore store;
  std::vector<std::uint32_t> cells;
  // Many distinct texts, each written three times: twice as its own copy, and once more
  // as a cell that shares the id (a copied sheet).
  constexpr int kTexts = 100000;
  for (int i = 0; i < kTexts; ++i) {
    const std::uint32_t first = *store.Add(Text(i));
    cells.push_back(first);
    // A second Add of the same text gives a separate id, so the table must match it by content,
    // not by id.
    cells.push_back(*store.Add(Text(i)));
    cells.push_back(first);
  }
  const SharedStringTable table(store, cells);
  ASSERT_EQ(table.size(), static_cast<std::size_t>(kTexts));
  EXPECT_EQ(table.references(), cells.size());
  for (std::size_t c = 0; c < cells.size(); ++c) {
    // Every three cells share one text: cells 3, 4 and 5 map to index 1.
    ASSERT_EQ(table.IndexOf(cells[c]), c / 3) << c;
  }
  EXPECT_EQ(table.at(12345), Text(12345));
}

TEST(SharedStringTable, TextsNoCellShowsAreLeftOut) {
  TextStore store;
  // In the store but shown by no cell, so it must not enter the table.
  const std::uint32_t replaced = *store.Add(u"replaced");
  const std::uint32_t shown = *store.Add(u"shown");
  const std::uint32_t cells[] = {shown};
  const SharedStringTable table(store, cells);
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(table.at(0), u"shown");
  EXPECT_EQ(table.IndexOf(shown), 0u);
  (void)replaced;
}

TEST(SharedStringTable, TextsThatDifferOnlyInLengthOrZeroUnitsStayApart) {
  TextStore store;
  // "abcd" and "abcd\0" leave the same zero-padded tail block, so only the mixed-in length
  // separates their hashes; likewise the empty text and the zero-unit texts.
  const std::u16string texts[] = {u"",
                                  std::u16string(1, u'\0'),
                                  std::u16string(2, u'\0'),
                                  u"abcd",
                                  std::u16string(u"abcd\0", 5),
                                  u"abc",
                                  u"abcdefgh",
                                  std::u16string(u"abcdefgh\0\0\0\0", 12)};
  std::vector<std::uint32_t> cells;
  for (const auto& t : texts) cells.push_back(*store.Add(t));
  const SharedStringTable table(store, cells);
  // A size equal to the number of texts means no two were merged.
  ASSERT_EQ(table.size(), std::size(texts));
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    EXPECT_EQ(table.at(table.IndexOf(cells[i])), texts[i]) << i;
  }
}

}  // namespace
}  // namespace lanzhou::xl
