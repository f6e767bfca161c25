#include "middleware/recordset.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "middleware/late_bound_call.h"
#include "platform/ado/ado.h"
#include "platform/ado/testing/recordset_files.h"
#include "platform/automation/registry.h"
#include "testing/paths.h"

// The automation model (platform/automation) that these tests drive.
using lanzhou::automation::COINIT_APARTMENTTHREADED;
using lanzhou::automation::CoInitializeEx;
using lanzhou::automation::CoUninitialize;
using lanzhou::automation::SafeArray;
using lanzhou::automation::VT_EMPTY;
using lanzhou::automation::VT_NULL;

using lanzhou::middleware::kCall;
using lanzhou::middleware::kGet;
using lanzhou::middleware::kPut;

namespace {

using lanzhou::W;
using lanzhou::ado::testing::Bytes;
using lanzhou::ado::testing::ReadFileBytes;
using lanzhou::ado::testing::ReadTestFile;

// Loads as statement execution does: inside an apartment that is closed again before the
// recordset is read.
bool Load(rg_JiLuJiLei_n& rs, const CByteBuffer& bytes) {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  const bool loaded = rs.rg_CongZiJieJiZaiRu(bytes);
  CoUninitialize();
  return loaded;
}

// Construction, as the usage query does it, with an apartment open.
struct Recordset {
  Recordset() {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    rs = std::make_unique<rg_JiLuJiLei_n>();
    CoUninitialize();
  }
  std::unique_ptr<rg_JiLuJiLei_n> rs;
};

std::vector<CWString> CurrentRow(rg_JiLuJiLei_n& rs, int width) {
  std::vector<CWString> row;
  for (int i = 0; i < width; ++i) row.push_back(rs.rg_QuZiDuanWenBen(i));
  return row;
}

TEST(Recordset, ReadsRecordsAsTextAndIntegers) {
  Recordset r;
  rg_JiLuJiLei_n& rs = *r.rs;
  ASSERT_TRUE(Load(rs, ReadTestFile("usage_three_rows.xml")));
  EXPECT_EQ(rs.rg_QuJiLuShu(), 3);
  const std::vector<std::vector<CWString>> expected = {
      {u"m1", u"A1B2C3", u"203.0.113.7", u"1", u"2024/3/5 14:07:09"},
      {u"m1", u"D4E5F6", u"198.51.100.2", u"", u"2024/3/6 9:05:03"},  // NULL amount
      {u"m1", u"A1B2C3", u"203.0.113.7", u"1", u"2024/3/7"},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(CurrentRow(rs, 5), expected[i]);
    EXPECT_EQ(rs.rg_QuZiDuanZhi(3).rg_DaoZhengShu(), i == 1 ? 0 : 1);
    // MoveNext succeeds on the last record too; the recordset is then past the end.
    EXPECT_TRUE(rs.rg_XiaYiTiao());
    EXPECT_EQ(rs.last_error(), 0);
  }
  // Past the end: moving fails, reads give nothing, the count stays.
  EXPECT_FALSE(rs.rg_XiaYiTiao());
  EXPECT_EQ(rs.last_error(), -6);
  EXPECT_EQ(rs.rg_QuZiDuanWenBen(0), u"");
  EXPECT_EQ(rs.rg_QuZiDuanZhi(3).rg_DaoZhengShu(), 0);
  EXPECT_EQ(rs.rg_QuZiDuanZhi(0).value().vt(), VT_EMPTY);
  EXPECT_EQ(rs.rg_QuJiLuShu(), 3);
}

TEST(Recordset, FieldPositionsOutsideTheRecordReadNothing) {
  Recordset r;
  rg_JiLuJiLei_n& rs = *r.rs;
  ASSERT_TRUE(Load(rs, ReadTestFile("usage_three_rows.xml")));
  for (std::int32_t position : {5, 6, 1000, -1, INT32_MIN}) {
    SCOPED_TRACE(position);
    EXPECT_EQ(rs.rg_QuZiDuanWenBen(position), u"");
    EXPECT_EQ(rs.rg_QuZiDuanZhi(position).rg_DaoZhengShu(), 0);
    // The Fields collection raised for the position; the recordset's own call succeeded.
    rg_ShuJuKuZiDuanJiGeLei_n fields = rs.rg_QuZiDuanJi();
    EXPECT_TRUE(fields.rg_QuZiDuan(position).empty());
    EXPECT_EQ(fields.last_error(), -6);
  }
  EXPECT_EQ(rs.rg_QuZiDuanWenBen(4), u"2024/3/5 14:07:09");
}

TEST(Recordset, ValuesOfEveryColumnTypeAsText) {
  Recordset r;
  rg_JiLuJiLei_n& rs = *r.rs;
  ASSERT_TRUE(Load(rs, ReadTestFile("all_types.xml")));
  EXPECT_EQ(CurrentRow(rs, 8),
            (std::vector<CWString>{u"m1", u"12", u"9007199254740993", u"0.1", u"12.5",
                                   u"2024/3/5 14:07:09", u"-1", u""}));  // a blob gives ""
  EXPECT_EQ(rs.rg_QuZiDuanZhi(1).rg_DaoZhengShu(), 12);
  EXPECT_EQ(rs.rg_QuZiDuanZhi(4).rg_DaoZhengShu(), 12);  // 12.5 rounds to even
  EXPECT_EQ(rs.rg_QuZiDuanZhi(7).rg_DaoZhengShu(), 0);
  ASSERT_TRUE(rs.rg_XiaYiTiao());
  // A boolean field's text is its number, as the plain text conversion gives it.
  EXPECT_EQ(rs.rg_QuZiDuanWenBen(6), u"0");
  EXPECT_EQ(rs.rg_QuZiDuanZhi(6).rg_DaoZhengShu(), 0);
  ASSERT_TRUE(rs.rg_XiaYiTiao());
  // The row of NULLs: empty texts and zeros.
  EXPECT_EQ(CurrentRow(rs, 8), std::vector<CWString>(8));
  EXPECT_EQ(rs.rg_QuZiDuanZhi(1).rg_DaoZhengShu(), 0);
  EXPECT_EQ(rs.rg_QuZiDuanZhi(1).value().vt(), VT_NULL);
}

TEST(Recordset, TextDigitsReadAsAnInteger) {
  Recordset r;
  ASSERT_TRUE(Load(*r.rs, ReadTestFile("allowance_as_text.xml")));
  EXPECT_EQ(r.rs->rg_QuZiDuanWenBen(1), u"12");
  EXPECT_EQ(r.rs->rg_QuZiDuanZhi(1).rg_DaoZhengShu(), 12);
  EXPECT_EQ(r.rs->rg_QuZiDuanZhi(0).rg_DaoZhengShu(), 0);  // "m1"
}

TEST(Recordset, ClosingTwiceFailsTheSecondTime) {
  Recordset r;
  rg_JiLuJiLei_n& rs = *r.rs;
  ASSERT_TRUE(Load(rs, ReadTestFile("usage_three_rows.xml")));
  EXPECT_TRUE(rs.rg_GuanBi());
  EXPECT_FALSE(rs.rg_GuanBi());
  EXPECT_EQ(rs.last_error(), -6);
  EXPECT_EQ(rs.rg_QuJiLuShu(), 0);
  EXPECT_EQ(rs.rg_QuZiDuanWenBen(0), u"");
  EXPECT_FALSE(rs.rg_XiaYiTiao());
}

TEST(Recordset, BytesThatAreNoRecordsetFailTheLoad) {
  const struct {
    const char* label;
    CByteBuffer bytes;
  } cases[] = {
      {"empty buffer", {}},
      {"garbage", {0x00, 0xFF, 0x13, 0x37, 'x', 'm', 'l'}},
      {"half a recordset",
       [] {
         CByteBuffer b = ReadTestFile("usage_three_rows.xml");
         b.resize(b.size() / 2);
         return b;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Recordset r;
    rg_JiLuJiLei_n& rs = *r.rs;
    // A good load first: the failed one replaces it.
    ASSERT_TRUE(Load(rs, ReadTestFile("usage_three_rows.xml")));
    EXPECT_FALSE(Load(rs, c.bytes));
    EXPECT_EQ(rs.last_error(), -6);
    EXPECT_EQ(rs.rg_QuJiLuShu(), 0);
    EXPECT_EQ(rs.rg_QuZiDuanWenBen(0), u"");
  }
}

TEST(Recordset, OneRecordsetServesSeveralLoads) {
  Recordset r;
  rg_JiLuJiLei_n& rs = *r.rs;
  ASSERT_TRUE(Load(rs, ReadTestFile("allowance_as_text.xml")));
  EXPECT_EQ(rs.rg_QuZiDuanZhi(1).rg_DaoZhengShu(), 12);
  EXPECT_TRUE(rs.rg_GuanBi());
  ASSERT_TRUE(Load(rs, ReadTestFile("usage_three_rows.xml")));
  EXPECT_EQ(rs.rg_QuJiLuShu(), 3);
  EXPECT_EQ(rs.rg_QuZiDuanWenBen(1), u"A1B2C3");
  ASSERT_TRUE(Load(rs, ReadTestFile("empty_result.xml")));
  EXPECT_EQ(rs.rg_QuJiLuShu(), 0);
  EXPECT_EQ(rs.rg_QuZiDuanWenBen(0), u"");
  EXPECT_FALSE(rs.rg_XiaYiTiao());
}

TEST(Recordset, SeventyThousandRows) {
  constexpr int kRows = 70000;
  Recordset r;
  rg_JiLuJiLei_n& rs = *r.rs;
  ASSERT_TRUE(Load(rs, Bytes(lanzhou::ado::testing::UsageRecordsetXml(kRows))));
  ASSERT_EQ(rs.rg_QuJiLuShu(), kRows);
  int mismatches = 0;
  for (int i = 0; i < kRows; ++i) {
    const lanzhou::ado::testing::UsageRow row = lanzhou::ado::testing::UsageRowAt(i);
    const std::vector<CWString> expected = {W(row.code), W(row.machine), W(row.ip),
                                            lanzhou::DecimalText(row.amount), W(row.date_text)};
    if (CurrentRow(rs, 5) != expected && ++mismatches < 5) ADD_FAILURE() << "row " << i;
    if (!rs.rg_XiaYiTiao()) ADD_FAILURE() << "move after row " << i;
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_FALSE(rs.rg_XiaYiTiao());
}

TEST(Recordset, WithoutAnApartmentNothingIsCreated) {
  rg_JiLuJiLei_n rs;
  EXPECT_TRUE(rs.empty());
  EXPECT_FALSE(rs.sink_connected());
  EXPECT_EQ(rs.rg_QuJiLuShu(), 0);
  EXPECT_EQ(rs.last_error(), -1);
  EXPECT_FALSE(rs.rg_CongZiJieJiZaiRu(ReadTestFile("usage_three_rows.xml")));
  // Inside an apartment the load creates what construction could not.
  EXPECT_TRUE(Load(rs, ReadTestFile("usage_three_rows.xml")));
  EXPECT_EQ(rs.rg_QuJiLuShu(), 3);
}

// Records the events that reach the recordset's slots: one target per slot.
struct EventLog {
  struct Event {
    int index;
    rg_EventValues values;
    bool empty_error;  // the error argument arrived as an empty error information object
  };
  struct Slot {
    EventLog* log;
    int index;
  };
  std::vector<Event> events;

  static std::int64_t Handle(void* target, void*, std::int32_t, const rg_EventValues& values) {
    const Slot* slot = static_cast<Slot*>(target);
    bool empty_error = false;
    if (slot->index == lanzhou::ado::kMoveComplete - rg_JiLuJiLei_n::kFirstEventId) {
      const auto* error = reinterpret_cast<const rg_ShuJuKuCuoWuXinXiLei_n*>(values[1]);
      empty_error = error && error->empty();
    }
    slot->log->events.push_back({slot->index, values, empty_error});
    return 0;
  }
};

// Opens the recordset's own object (the one made at construction) from `bytes`.
void OpenInPlace(rg_JiLuJiLei_n& rs, const CByteBuffer& bytes) {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  CComVariantWraper data;
  auto array = SafeArray::CreateBytes(0, bytes.size());
  std::copy(bytes.begin(), bytes.end(), array->data());
  data.value().SetByteArray(std::move(array));
  CComObjectWraper stream;
  ASSERT_TRUE(rg_ChuangJianDuiXiang(stream, u"ADODB.Stream", u""));
  ASSERT_TRUE(rg_DiaoYongChengYuan(stream, kCall, u"Open", 0, u""));
  ASSERT_TRUE(rg_DiaoYongChengYuan(stream, kPut, u"Type", 2, u"CSn", 1));
  ASSERT_TRUE(rg_DiaoYongChengYuan(stream, kCall, u"Write", 2, u"CSC", &data));
  ASSERT_TRUE(rg_DiaoYongChengYuan(stream, kPut, u"Position", 2, u"CSn", 0));
  data.value().SetUnknown(stream.object());
  CComVariantWraper none;
  ASSERT_TRUE(rg_DiaoYongChengYuan(rs, kCall, u"Open", 2, u"CSCCnnn", &data, &none, 0, 1, 256));
  CoUninitialize();
}

TEST(Recordset, EventsOfTheConstructedObjectReachTheSlots) {
  constexpr int kWillMove = lanzhou::ado::kWillMove - rg_JiLuJiLei_n::kFirstEventId;
  constexpr int kMoveComplete = lanzhou::ado::kMoveComplete - rg_JiLuJiLei_n::kFirstEventId;
  constexpr int kEnd = lanzhou::ado::kEndOfRecordset - rg_JiLuJiLei_n::kFirstEventId;
  EventLog log;
  std::array<EventLog::Slot, rg_JiLuJiLei_n::kEventCount> slots;
  std::array<rg_ShiJianMuBiao*, rg_JiLuJiLei_n::kEventCount> targets;
  CComObjectWraper kept;
  {
    Recordset r;
    rg_JiLuJiLei_n& rs = *r.rs;
    ASSERT_TRUE(rs.sink_connected());
    for (int i = 0; i < rg_JiLuJiLei_n::kEventCount; ++i) {
      slots[i] = {&log, i};
      targets[i] = rg_ShiJianMuBiao::Create(&slots[i]);
      rs.event_slot(i).Wire(&EventLog::Handle, targets[i]);
    }
    OpenInPlace(rs, ReadTestFile("usage_three_rows.xml"));
    kept = rs;  // the same object, held past the recordset's end
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(rs.rg_XiaYiTiao());

    std::vector<int> order;
    for (const EventLog::Event& e : log.events) order.push_back(e.index);
    EXPECT_EQ(order, (std::vector<int>{kWillMove, kMoveComplete, kWillMove, kMoveComplete,
                                       kWillMove, kEnd, kMoveComplete}));
    ASSERT_FALSE(log.events.empty());
    EXPECT_EQ(log.events[0].values[0], lanzhou::ado::adRsnMoveNext);
    EXPECT_EQ(log.events[0].values[1], lanzhou::ado::adStatusOK);
    EXPECT_NE(log.events[0].values[2], 0);  // the recordset, as a wrapper during delivery
    EXPECT_TRUE(log.events[1].empty_error);

    // A load replaces the object; the sink stays with the one made at construction.
    log.events.clear();
    ASSERT_TRUE(Load(rs, ReadTestFile("usage_three_rows.xml")));
    EXPECT_TRUE(rs.rg_XiaYiTiao());
    EXPECT_TRUE(log.events.empty());
  }
  // The recordset is gone: its former object fires to nobody.
  ASSERT_TRUE(rg_DiaoYongChengYuan(kept, kCall, u"Close", 0, u""));
  EXPECT_TRUE(log.events.empty());
  for (rg_ShiJianMuBiao* t : targets) {
    t->Detach();
    t->Release();
  }
}

// Result sets that this project's middleware server wrote in a real run (the server's own
// fixtures, which the client-server test keeps equal to what the server sends).
TEST(Recordset, ReadsResultSetsOfTheMiddlewareServer) {
  const struct {
    const char* file;
    std::int32_t count;
    std::vector<std::vector<CWString>> rows;  // the first fields of each record
  } cases[] = {
      {"allowance-m100x60.xml", 1, {{u"m100x60", u"100"}}},
      {"allowance-unknown-code.xml", 0, {}},
      {"usage-m0rec-empty.xml", 0, {}},
      {"usage-m3rows.xml",
       3,
       {{u"m3rows", u"73012405000006", u"203.0.113.1", u"1", u"2024/1/1"},
        {u"m3rows", u"", u"", u"1", u"2024/1/1 5:07:13"},
        {u"m3rows", u"73012405002228", u"203.0.113.3", u"1", u"2024/1/1 10:14:26"}}},
      {"usage-hostile-code.xml", 3, {{W("m'岚舟\\测试&<>"), u"73012405000018"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Recordset r;
    rg_JiLuJiLei_n& rs = *r.rs;
    ASSERT_TRUE(Load(rs, ReadFileBytes(lanzhou::testing::RecordsetFixture(c.file))));
    EXPECT_EQ(rs.rg_QuJiLuShu(), c.count);
    for (const std::vector<CWString>& row : c.rows) {
      EXPECT_EQ(CurrentRow(rs, static_cast<int>(row.size())), row);
      EXPECT_TRUE(rs.rg_XiaYiTiao());
    }
  }
}

// Result sets written by this project's middleware server, kept from a real run.
TEST(Recordset, LoadsWhatTheMiddlewareServerWrites) {
  const std::filesystem::path dir = lanzhou::testing::RecordsetFixtureDir();
  std::vector<std::filesystem::path> files;
  if (std::filesystem::is_directory(dir)) {
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
  }
  if (files.empty()) GTEST_SKIP() << "no server recordsets in " << dir;
  for (const std::filesystem::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    Recordset r;
    rg_JiLuJiLei_n& rs = *r.rs;
    ASSERT_TRUE(Load(rs, ReadFileBytes(file)));
    const std::int32_t count = rs.rg_QuJiLuShu();
    EXPECT_EQ(rs.last_error(), 0);
    rg_ShuJuKuZiDuanJiGeLei_n fields = rs.rg_QuZiDuanJi();
    const std::int32_t width = rg_DiaoYongChengYuan<std::int32_t>(fields, kGet, u"Count", 0, u"");
    EXPECT_GT(width, 0);
    for (std::int32_t i = 0; i < count; ++i) {
      for (std::int32_t f = 0; f < width; ++f) {
        CComVariantWraper value = rs.rg_QuZiDuanZhi(f);
        // Every value of a current record reads, NULL or not.
        EXPECT_NE(value.value().vt(), VT_EMPTY) << "record " << i << " field " << f;
      }
      ASSERT_TRUE(rs.rg_XiaYiTiao());
    }
    EXPECT_FALSE(rs.rg_XiaYiTiao());
  }
}

}  // namespace
