// The usage query for a code with 65,535 usage records (one full sheet), from the task's
// submission to the end of the query (the workbook saved, the connection id released, the
// link closed), in the real main window (offscreen) against lanzhou-middleware on a SQLite
// file over TLS on loopback. Beside it, in the same run and alternating with it, the sqlite3
// shell dumps the same rows from the same file as CSV into a file.
//
// The client's peak memory is this process's peak resident set during a query (reset before
// each run through /proc/self/clear_refs), next to its resident set before the query; the
// server is a child process and not counted.
//
//   usage_query_bench [--runs N] [--rss-trace]
//
// --runs: queries (default 5). --rss-trace: prints the client's resident set during the
// first query every 5 ms, with the number of log lines written so far, to show which step
// the peak belongs to.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "integration/testing/query_rig.h"
#include "middleware/client_out.h"
#include "middleware/library_start.h"
#include "middleware/recordset.h"
#include "platform/automation/registry.h"
#include "testing/shell.h"
#include "testing/temp_dir.h"
#include "usage/usage_workbook.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using lanzhou::testing::ShellQuote;
using lanzhou::usage::testing::QueryWindow;

constexpr char kCode[] = "m65535";
constexpr int kRecords = 65535;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A field of /proc/self/status in kiB ("VmHWM", "VmRSS").
long StatusKib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  }
  return -1;
}

bool ResetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  return static_cast<bool>(out);
}

// Samples the resident set every millisecond on its own thread while it lives; Mark() (on
// the main thread) records how many log lines the query has written by then.
class RssTrace {
 public:
  RssTrace() : start_(Clock::now()), thread_([this] { Run(); }) {}
  // Stops sampling and prints the trace.
  ~RssTrace() {
    stop_ = true;
    thread_.join();
    Print();
  }
  void Mark(int lines) { lines_ = lines; }

 private:
  // One line per 5 ms: time, the largest resident set in it, the log lines by its end.
  void Print() const {
    for (size_t i = 0; i < samples_.size(); i += 5) {
      long peak = 0;
      int lines = 0;
      for (size_t j = i; j < std::min(samples_.size(), i + 5); ++j) {
        peak = std::max(peak, samples_[j].kib);
        lines = samples_[j].lines;
      }
      std::printf("rss %4zu ms %7.1f MiB, %d log lines\n", i, peak / 1024.0, lines);
    }
  }

  struct Sample {
    long kib;
    int lines;
  };
  void Run() {
    while (!stop_) {
      samples_.push_back({StatusKib("VmRSS"), lines_.load()});
      std::this_thread::sleep_until(start_ + std::chrono::milliseconds(samples_.size()));
    }
  }
  const Clock::time_point start_;
  std::atomic<bool> stop_{false};
  std::atomic<int> lines_{0};
  std::vector<Sample> samples_;  // written by the thread only, read after the join
  std::thread thread_;
};

// The code with 65,535 records: the first 65,535 of the seeded m70000, under another code.
bool AddBenchCode(const std::string& db) {
  const std::string sql =
      std::string("insert into zuidaxiaofei (附加信息, 最大消费) values ('") + kCode +
      "', 100000); insert into InformationSheet select '" + kCode +
      "', 机器码, IP, 消费金额, 消费日期 from InformationSheet where 附加信息 = 'm70000' "
      "order by rowid limit " +
      std::to_string(kRecords) + ";";
  std::string out;
  return lanzhou::testing::RunShellCapture("sqlite3 " + ShellQuote(db) + " " + ShellQuote(sql),
                                           &out) == 0;
}

// The query's three heavy steps timed one by one on this thread: the usage statement through
// the library (server, XML and TLS transfer), the load of its bytes into a recordset, and the
// export (every field read late-bound, the cell writes, the save).
struct Breakdown {
  double statement_ms = 0;
  double load_ms = 0;
  double export_ms = 0;
};
bool MeasureSteps(int port, Breakdown* out) {
  const auto& client = lanzhou::middleware::Client();
  const lanzhou::Deployment& deployment = lanzhou::CurrentDeployment();
  if (lanzhou::middleware::InitialiseClientLibrary(
          u"127.0.0.1", port, deployment.deployment_integer, u"203.0.113.9+steps",
          deployment.ca_bundle) != 1 ||
      client.ljsjk(u"qvxf", 2) == 0) {
    return false;
  }
  CWString text;
  CLIENT_TEXT_OUT text_out = lanzhou::middleware::TextOutFor(&text);
  const std::int32_t id = client.qlj(u"qvxf", 2, &text_out);
  const CWString statement =
      u"select * from InformationSheet where 附加信息 ='" + lanzhou::W(kCode) + u"'";
  CByteBuffer bytes;
  CLIENT_BYTES_OUT bytes_out = lanzhou::middleware::BytesOutFor(&bytes);
  std::int32_t count = 0;
  const auto t0 = Clock::now();
  const std::int32_t ok =
      client.zxsql(statement.c_str(), u"qvxf", id, 1, 2, &bytes_out, 0, -1, 10000, nullptr, 0, u"",
                   u"", u"", &text_out, &count, &text_out);
  const auto t1 = Clock::now();
  lanzhou::automation::CoInitializeEx(nullptr, 2);
  {
    rg_JiLuJiLei_n recordset;
    recordset.rg_CongZiJieJiZaiRu(bytes);
    const auto t2 = Clock::now();
    if (lanzhou::usage::ExportUsageWorkbook(recordset, recordset.rg_QuJiLuShu()) != 0) std::abort();
    const auto t3 = Clock::now();
    *out = {Ms(t1 - t0), Ms(t2 - t1), Ms(t3 - t2)};
  }
  lanzhou::automation::CoUninitialize();
  client.sflj(u"qvxf", id, 2, 0, -1);
  client.gbzjj();
  return ok == 1 && count == kRecords;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty()      ? 0
         : v.size() % 2 ? v[v.size() / 2]
                        : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  bool rss_trace = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--rss-trace") == 0) {
      rss_trace = true;
    }
  }

  lanzhou::usage::testing::MiddlewareRig rig;
  std::string error;
  if (!rig.Start(&error, {}, AddBenchCode)) {
    std::fprintf(stderr, "cannot start: %s\n", error.c_str());
    return 1;
  }
  lanzhou::testing::TempDir work;
  fs::current_path(work.path());

  const std::string dump =
      "sqlite3 -csv -readonly " + ShellQuote(rig.database()) + " " +
      ShellQuote(std::string("select * from InformationSheet where 附加信息 ='") + kCode + "'") +
      " > dump.csv";

  const fs::path book_file =
      work.path() / (lanzhou::WideToUtf8(lanzhou::usage::kUsageWorkbookName) + ".xls");
  std::vector<double> query_ms, dump_ms;
  std::vector<long> peak_kib, before_kib;
  for (int run = 0; run < runs; ++run) {
    // The dump.
    std::string out;
    const auto d0 = Clock::now();
    if (lanzhou::testing::RunShellCapture(dump, &out) != 0) {
      std::fprintf(stderr, "sqlite3 failed: %s\n", out.c_str());
      return 1;
    }
    dump_ms.push_back(Ms(Clock::now() - d0));

    // The query, in a fresh window as after a start of the program.
    auto window = std::make_unique<QueryWindow>();
    window->Create();
    window->Show();
    window->rg_FuJiaMaBianJiKuang.SetText(lanzhou::W(kCode));
    if (!lanzhou::usage::testing::Connect(*window, rig.port(),
                                          u"203.0.113.9+" + lanzhou::DecimalText(run))) {
      std::fprintf(stderr, "cannot connect\n");
      return 1;
    }
    fs::remove(book_file);
    lanzhou::ui::PumpUntil([] { return false; }, 50);  // let the window settle
    before_kib.push_back(StatusKib("VmRSS"));
    ResetPeak();
    std::unique_ptr<RssTrace> trace;
    if (rss_trace && run == 0) trace = std::make_unique<RssTrace>();
    const auto q0 = Clock::now();
    const auto count_lines = [&] {
      if (trace) {
        // Every log line ends with an empty line.
        const CWString text = window->rg_XinXiBianJiKuang.text();
        int lines = 0;
        for (std::size_t at = text.find(u"\r\n\r\n"); at != CWString::npos;
             at = text.find(u"\r\n\r\n", at + 4)) {
          ++lines;
        }
        trace->Mark(lines);
      }
    };
    if (!lanzhou::usage::testing::RunUsageTask(*window, 300000, count_lines)) {
      std::fprintf(stderr, "the query did not end\n");
      return 1;
    }
    query_ms.push_back(Ms(Clock::now() - q0));
    if (trace) {
      trace.reset();  // joins the sampler
    }
    peak_kib.push_back(StatusKib("VmHWM"));
    const auto size = fs::file_size(book_file);
    std::printf(
        "run %d: query %.0f ms (workbook %.1f MB), sqlite3 -csv %.0f ms (%.1f MB); client "
        "resident %.1f MiB before, peak %.1f MiB\n",
        run + 1, query_ms.back(), size / 1e6, dump_ms.back(), fs::file_size("dump.csv") / 1e6,
        before_kib.back() / 1024.0, peak_kib.back() / 1024.0);
    window.reset();
  }

  std::vector<double> statement_ms, load_ms, export_ms;
  for (int run = 0; run < runs; ++run) {
    Breakdown b;
    if (!MeasureSteps(rig.port(), &b)) {
      std::fprintf(stderr, "the steps failed\n");
      return 1;
    }
    statement_ms.push_back(b.statement_ms);
    load_ms.push_back(b.load_ms);
    export_ms.push_back(b.export_ms);
  }

  const double q = Median(query_ms), d = Median(dump_ms);
  std::printf("\n| case | median | best |\n|---|---:|---:|\n");
  std::printf("| usage query, task start to workbook saved (%d records) | %.0f ms | %.0f ms |\n",
              kRecords, q, *std::min_element(query_ms.begin(), query_ms.end()));
  std::printf("| `sqlite3 -csv` of the same rows into a file | %.0f ms | %.0f ms |\n", d,
              *std::min_element(dump_ms.begin(), dump_ms.end()));
  std::printf(
      "| step: the usage statement through libCLIENT.so (server, XML, TLS) | %.0f ms | "
      "%.0f ms |\n",
      Median(statement_ms), *std::min_element(statement_ms.begin(), statement_ms.end()));
  std::printf("| step: load of the result bytes into the recordset | %.0f ms | %.0f ms |\n",
              Median(load_ms), *std::min_element(load_ms.begin(), load_ms.end()));
  std::printf("| step: export (late-bound field reads, cell writes, save) | %.0f ms | %.0f ms |\n",
              Median(export_ms), *std::min_element(export_ms.begin(), export_ms.end()));
  std::printf("\nratio (median): %.1f x the dump (target: within 3 x)\n", q / d);
  std::printf(
      "client peak resident set during the first query: %.1f MiB (%.1f MiB before it); "
      "largest over the runs %.1f MiB (target: under 100 MiB)\n",
      peak_kib.front() / 1024.0, before_kib.front() / 1024.0,
      *std::max_element(peak_kib.begin(), peak_kib.end()) / 1024.0);
  fs::current_path("/");
  return 0;
}
