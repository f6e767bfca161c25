// The usage workbook export over a real recordset (a result set that the middleware server
// wrote), read back with python3-xlrd.
#include "usage/usage_workbook.h"

#include <gtest/gtest.h>

#include <memory>

#include "middleware/recordset.h"
#include "platform/automation/apartment_scope.h"
#include "platform/automation/registry.h"
#include "testing/files.h"
#include "testing/paths.h"
#include "testing/temp_dir.h"
#include "usage/usage_test_support.h"

namespace lanzhou::usage {
namespace {

using testing::CheckUsageWorkbook;
using testing::ReadUsageWorkbook;
using testing::ScopedCurrentDirectory;
using testing::UsageRow;

// The usage rows of the code "m3rows" as the server sends them: the second record has no
// machine code and no IP (NULL), the first is at midnight.
const std::vector<UsageRow> kThreeRows = {
    {"m3rows", "73012405000006", "203.0.113.1", "1", "2024/1/1"},
    {"m3rows", "", "", "1", "2024/1/1 5:07:13"},
    {"m3rows", "73012405002228", "203.0.113.3", "1", "2024/1/1 10:14:26"},
};

CByteBuffer ReadFixture(const std::string& name) {
  return lanzhou::testing::ReadFileBytes(lanzhou::testing::RecordsetFixture(name));
}

// A recordset loaded with the three usage rows, on its first record, inside the apartment
// that the usage query keeps open for its recordset.
class LoadedRecordset {
 public:
  LoadedRecordset() : rs_(std::make_unique<rg_JiLuJiLei_n>()) {
    const CByteBuffer bytes = ReadFixture("usage-m3rows.xml");
    EXPECT_FALSE(bytes.empty());
    EXPECT_TRUE(rs_->rg_CongZiJieJiZaiRu(bytes));
  }
  rg_JiLuJiLei_n& operator*() { return *rs_; }

 private:
  const automation::ApartmentScope apartment_;  // open while the recordset lives
  std::unique_ptr<rg_JiLuJiLei_n> rs_;
};

class UsageWorkbookTest : public ::testing::Test {
 protected:
  lanzhou::testing::TempDir dir_;
  ScopedCurrentDirectory cwd_{dir_.path()};
};

TEST_F(UsageWorkbookTest, RecordsInResultOrderWithNullFieldsAsEmptyBorderedCells) {
  LoadedRecordset rs;
  EXPECT_EQ(ExportUsageWorkbook(*rs, 3), 0);
  const auto book = ReadUsageWorkbook(dir_.path());
  ASSERT_TRUE(book);
  ASSERT_EQ(book->sheets.size(), 1u);
  EXPECT_EQ(book->sheets[0].rows, 4);  // row 5 is empty
  EXPECT_EQ(CheckUsageWorkbook(*book), kThreeRows);
  // The NULL fields are written as empty text cells, so they keep the data format.
  for (int col : {1, 2}) EXPECT_NE(book->sheets[0].Find(2, col), nullptr) << col;
}

TEST_F(UsageWorkbookTest, TheWalkStopsAfterTheCountedRecords) {
  LoadedRecordset rs;
  EXPECT_EQ(ExportUsageWorkbook(*rs, 1), 0);
  const auto book = ReadUsageWorkbook(dir_.path());
  ASSERT_TRUE(book);
  EXPECT_EQ(CheckUsageWorkbook(*book), std::vector<UsageRow>{kThreeRows[0]});
}

// Records beyond a full sheet go on in "InformationSheet2", "InformationSheet3", … with the
// same header, formats and widths; none is lost.
TEST_F(UsageWorkbookTest, RecordsBeyondAFullSheetContinueOnFurtherSheets) {
  const struct {
    int per_sheet;
    std::size_t sheets;
  } cases[] = {{1, 3}, {2, 2}, {3, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE("per sheet " + std::to_string(c.per_sheet));
    LoadedRecordset rs;
    EXPECT_EQ(ExportUsageWorkbook(*rs, 3, c.per_sheet), 0);
    const auto book = ReadUsageWorkbook(dir_.path());
    ASSERT_TRUE(book);
    EXPECT_EQ(book->sheets.size(), c.sheets);
    EXPECT_EQ(CheckUsageWorkbook(*book, c.per_sheet), kThreeRows);
  }
}

}  // namespace
}  // namespace lanzhou::usage
