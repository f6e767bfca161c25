/*
 * Checks that a mask shows only a leading ASCII letter or digit and stays the same within a run,
 * and that LogSafe escapes text and cuts it on characters.
 */
#include "server/log_mask.h"

#include <gtest/gtest.h>

namespace lanzhou::server {
namespace {

TEST(LogMaskTest, MaskedCodesDoNotShowTheCodeButMatchWithinARun) {
  const std::string a = MaskCode("m100x60");
  EXPECT_EQ(a.find("100x60"), std::string::npos);
  EXPECT_EQ(a.rfind("m***#", 0), 0u);
  // One letter, "***#" and eight hex digits: 1 + 4 + 8 = 13.
  EXPECT_EQ(a.size(), 13u);
  EXPECT_EQ(a, MaskCode("m100x60"));
  EXPECT_NE(a, MaskCode("m100x61"));
  EXPECT_EQ(MaskCode("'; drop table x").rfind("***#", 0), 0u);
  EXPECT_EQ(MaskCode("岚舟").find("岚"), std::string::npos);
}

TEST(LogMaskTest, LogSafeEscapesControlCharactersAndCuts) {
  EXPECT_EQ(LogSafe("a\nb\\c\x1b"), "a\\x0ab\\\\c\\x1b");
  EXPECT_EQ(LogSafe("岚舟岚舟", 4), "岚舟…");
}

}  // namespace
}  // namespace lanzhou::server
