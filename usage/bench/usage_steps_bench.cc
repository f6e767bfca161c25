// The server's and the workbook's parts of the usage query for 65,535 records, each on its
// own, in this process (no gRPC, no TLS, no recordset): the SQLite statement into a result
// set, the XML recordset written from it, and the export's cell writes and save through
// the spreadsheet wrapper with the cell texts made beforehand.
//
//   usage_steps_bench [--benchmark_repetitions=N] [--benchmark_report_aggregates_only=true]
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/xl/testing/command.h"
#include "runtime/text.h"
#include "server/database.h"
#include "server/recordset_xml.h"
#include "server/seed.h"
#include "server/sqlite_database.h"
#include "usage/usage_workbook.h"
#include "usage/xl_workbook.h"

namespace {

namespace fs = std::filesystem;
using lanzhou::server::ResultSet;

constexpr char kCode[] = "m65535";
constexpr int kRecords = 65535;
constexpr char kUsageStatement[] = "select * from InformationSheet where 附加信息 = ?";

// The demo database with the bench code: the first 65,535 records of m70000 again under
// kCode. Made once per process.
struct Fixture {
  lanzhou::xl::testing::TempDir dir;
  std::unique_ptr<lanzhou::server::Database> db;
  ResultSet result;                  // of the usage statement
  std::vector<CWString> cell_texts;  // the five texts of every record, row after row

  bool Init() {
    const std::string path = (dir.path() / "qvxf.sqlite").string();
    std::string error;
    if (!lanzhou::server::SeedSqlite(path, &error)) return Fail(error);
    sqlite3* raw = nullptr;
    sqlite3_open(path.c_str(), &raw);
    const std::string add =
        std::string("insert into InformationSheet select '") + kCode +
        "', 机器码, IP, 消费金额, 消费日期 from InformationSheet where 附加信息 = 'm70000' "
        "order by rowid limit " +
        std::to_string(kRecords);
    const int rc = sqlite3_exec(raw, add.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(raw);
    if (rc != SQLITE_OK) return Fail("cannot add the bench code");
    db = lanzhou::server::OpenSqliteDatabase(path, 1, &error);
    if (!db || !Query(&result) || result.rows.size() != static_cast<size_t>(kRecords)) {
      return Fail("cannot query the bench code");
    }
    // The texts as the recordset's text conversion gives them (a date as 2024/1/1 5:07:13).
    for (size_t r = 0; r < result.rows.size(); ++r) {
      const auto row = result.rows[r];
      for (size_t c = 0; c < row.size(); ++c) {
        std::string v = row[c] ? std::string(*row[c]) : std::string();
        if (c == 4 && v.size() == 19) {
          v = std::to_string(std::stoi(v.substr(0, 4))) + "/" +
              std::to_string(std::stoi(v.substr(5, 2))) + "/" +
              std::to_string(std::stoi(v.substr(8, 2))) + " " +
              std::to_string(std::stoi(v.substr(11, 2))) + v.substr(13);
        }
        cell_texts.push_back(lanzhou::Utf8ToWide(v));
      }
    }
    return true;
  }

  bool Query(ResultSet* out) const {
    lanzhou::server::QueryControl control;
    control.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    control.cancelled = [] { return false; };
    lanzhou::server::BoundValue code;
    code.text = kCode;
    return db->Query(kUsageStatement, {code}, control, out).ok();
  }

  static bool Fail(const std::string& why) {
    std::fprintf(stderr, "usage_steps_bench: %s\n", why.c_str());
    return false;
  }
};

Fixture& TheFixture() {
  static Fixture* const fixture = [] {
    auto* f = new Fixture();
    if (!f->Init()) std::exit(1);
    return f;
  }();
  return *fixture;
}

void BM_ServerQuery(benchmark::State& state) {
  const Fixture& f = TheFixture();
  for (auto _ : state) {
    ResultSet r;
    if (!f.Query(&r)) state.SkipWithError("query failed");
    benchmark::DoNotOptimize(r.rows.size());
  }
}
BENCHMARK(BM_ServerQuery)->Unit(benchmark::kMillisecond);

void BM_RecordsetXml(benchmark::State& state) {
  const Fixture& f = TheFixture();
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string xml = lanzhou::server::RecordsetXml(f.result);
    bytes = xml.size();
    benchmark::DoNotOptimize(xml.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RecordsetXml)->Unit(benchmark::kMillisecond);

void BM_ServerQueryAndXml(benchmark::State& state) {
  const Fixture& f = TheFixture();
  for (auto _ : state) {
    ResultSet r;
    if (!f.Query(&r)) state.SkipWithError("query failed");
    const std::string xml = lanzhou::server::RecordsetXml(r);
    benchmark::DoNotOptimize(xml.data());
  }
}
BENCHMARK(BM_ServerQueryAndXml)->Unit(benchmark::kMillisecond);

// The export's sheet steps with the field reads left out: book, formats, header, the
// 327,675 cell writes, and (when state.range(0) is 1) the save with its fsync and rename.
void BM_SheetWrites(benchmark::State& state) {
  const Fixture& f = TheFixture();
  const bool save = state.range(0) == 1;
  const fs::path book_path = f.dir.path() / "book";
  for (auto _ : state) {
    rg_XLGongZuoBuLei book;
    book.rg_ChuangJian();
    rg_XLGeShiLei format = book.rg_TianJiaGeShi(rg_XLGeShiLei());
    format.rg_SheZhiShuiPingDuiQi(2);
    format.rg_SheZhiBianKuang(1);
    rg_XLGongZuoBiaoLei sheet = book.rg_TianJiaGongZuoBiao(u"InformationSheet", {});
    size_t i = 0;
    for (std::int32_t row = 1; row <= kRecords; ++row) {
      const CWString row_text = lanzhou::DecimalText(row);
      for (int c = 0; c < 5; ++c) sheet.rg_XieWenBen(u'n', row_text, c, f.cell_texts[i++], format);
    }
    if (save && !book.rg_BaoCun(lanzhou::Utf8ToWide(book_path.string()))) {
      state.SkipWithError("save failed");
    }
    book.rg_ShiFang();
  }
}
BENCHMARK(BM_SheetWrites)->Arg(0)->Arg(1)->ArgName("save")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
