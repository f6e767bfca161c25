// The server's and the workbook's parts of the usage query for 65,535 records, each on its
// own: in this process (no gRPC, no TLS, no recordset) the SQLite statement into a result
// set, the XML recordset written from it, and the export's cell writes and save through
// the spreadsheet wrapper with the cell texts made beforehand; then the whole statement
// through libCLIENT.so against lanzhou-middleware on the same file (TLS on loopback), with
// this process's CPU time (every thread) and the server's CPU time and minor page faults
// per statement as counters.
//
//   usage_steps_bench [--benchmark_repetitions=N] [--benchmark_report_aggregates_only=true]
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "deploy/deployment.h"
#include "middleware/client_binding.h"
#include "middleware/client_out.h"
#include "middleware/library_start.h"
#include "middleware/recordset.h"
#include "platform/automation/registry.h"
#include "runtime/text.h"
#include "server/database.h"
#include "server/recordset_xml.h"
#include "server/seed.h"
#include "server/sqlite_database.h"
#include "server/testing/server_process.h"
#include "testing/paths.h"
#include "testing/temp_dir.h"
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
  lanzhou::testing::TempDir dir;
  std::unique_ptr<lanzhou::server::Database> db;
  std::string database_path;
  ResultSet result;                  // of the usage statement
  std::vector<CWString> cell_texts;  // the five texts of every record, row after row

  bool Init() {
    const std::string path = (dir.path() / "qvxf.sqlite").string();
    std::string error;
    if (!lanzhou::server::SeedSqlite(path, lanzhou::server::Existing::kRefuse, &error))
      return Fail(error);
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
    database_path = path;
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

// The client's part after the statement, on this thread: the result's bytes (the server's
// XML for the rows) loaded into a recordset as statement execution does, then the whole
// export (the field reads, the cell writes, the save into a temporary folder).
void BM_LoadAndExport(benchmark::State& state) {
  const Fixture& f = TheFixture();
  const std::string xml = lanzhou::server::RecordsetXml(f.result);
  const CByteBuffer bytes(xml.begin(), xml.end());
  const fs::path before = fs::current_path();
  fs::current_path(f.dir.path());
  for (auto _ : state) {
    lanzhou::automation::CoInitializeEx(nullptr, 2);
    {
      rg_JiLuJiLei_n recordset;
      recordset.rg_CongZiJieJiZaiRu(bytes);
      if (lanzhou::usage::ExportUsageWorkbook(recordset, recordset.rg_QuJiLuShu()) != 0) {
        state.SkipWithError("export failed");
      }
    }
    lanzhou::automation::CoUninitialize();
  }
  fs::current_path(before);
}
BENCHMARK(BM_LoadAndExport)->Unit(benchmark::kMillisecond);

// Fields `first` to `last` of /proc/<pid>/stat added up (numbered as in proc(5)).
double ProcessStatSum(pid_t pid, int first, int last) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command's closing parenthesis, from the state (field 3) on.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double sum = 0;
  for (int i = 3; i <= last && rest >> field; ++i) {
    if (i >= first) sum += std::stod(field);
  }
  return sum;
}

// The server's CPU time so far, user and system (utime 14, stime 15), in ms.
double ProcessCpuMs(pid_t pid) {
  return ProcessStatSum(pid, 14, 15) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The server's page faults so far that needed no read from disk (minflt, field 10).
double ProcessMinorFaults(pid_t pid) { return ProcessStatSum(pid, 10, 10); }

void BM_StatementThroughLibrary(benchmark::State& state) {
  const Fixture& f = TheFixture();
  lanzhou::testing::TempDir dir("lz-steps");
  lanzhou::testing::ServerProcess server(dir.path());
  lanzhou::testing::ServerOptions options;
  options.sqlite_path = f.database_path;
  std::string error;
  auto& binding = lanzhou::middleware::TheClientBinding();
  if (!server.Start(options, &error) ||
      (!binding.resolved() && binding.Resolve(lanzhou::testing::BinDir()))) {
    state.SkipWithError("cannot start the server or bind the library");
    return;
  }
  const auto& client = lanzhou::middleware::Client();
  CWString text;
  CLIENT_TEXT_OUT text_out = lanzhou::middleware::TextOutFor(&text);
  const lanzhou::Deployment& deployment = lanzhou::CurrentDeployment();
  if (lanzhou::middleware::InitialiseClientLibrary(
          u"127.0.0.1", server.port(), deployment.deployment_integer, u"203.0.113.9+steps",
          deployment.ca_bundle) != 1 ||
      client.ljsjk(u"qvxf", 2) == 0) {
    state.SkipWithError("cannot connect");
    return;
  }
  const std::int32_t id = client.qlj(u"qvxf", 2, &text_out);
  const CWString statement =
      u"select * from InformationSheet where 附加信息 ='" + lanzhou::Utf8ToWide(kCode) + u"'";
  const double server_before = ProcessCpuMs(server.child().pid());
  const double faults_before = ProcessMinorFaults(server.child().pid());
  for (auto _ : state) {
    CByteBuffer bytes;
    CLIENT_BYTES_OUT bytes_out = lanzhou::middleware::BytesOutFor(&bytes);
    std::int32_t count = 0;
    if (client.zxsql(statement.c_str(), u"qvxf", id, 1, 2, &bytes_out, 0, -1, 10000, nullptr, 0,
                     u"", u"", u"", &text_out, &count, &text_out) != 1 ||
        count != kRecords) {
      state.SkipWithError("the statement failed");
      break;
    }
  }
  state.counters["server_cpu_ms"] = benchmark::Counter(
      ProcessCpuMs(server.child().pid()) - server_before, benchmark::Counter::kAvgIterations);
  state.counters["server_faults"] = benchmark::Counter(
      ProcessMinorFaults(server.child().pid()) - faults_before, benchmark::Counter::kAvgIterations);
  client.sflj(u"qvxf", id, 2, 0, -1);
  client.gbzjj();
  server.Stop();
}
BENCHMARK(BM_StatementThroughLibrary)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
