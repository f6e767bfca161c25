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
//   usage_query_bench [--runs N]      (default 5)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/xl/testing/command.h"
#include "usage/testing/query_rig.h"
#include "usage/usage_workbook.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using lanzhou::usage::testing::QueryWindow;
using lanzhou::xl::testing::ShellQuote;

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

// The code with 65,535 records: the first 65,535 of the seeded m70000, under another code.
bool AddBenchCode(const std::string& db) {
  const std::string sql =
      std::string("insert into zuidaxiaofei (附加信息, 最大消费) values ('") + kCode +
      "', 100000); insert into InformationSheet select '" + kCode +
      "', 机器码, IP, 消费金额, 消费日期 from InformationSheet where 附加信息 = 'm70000' "
      "order by rowid limit " +
      std::to_string(kRecords) + ";";
  std::string out;
  return lanzhou::xl::testing::RunCommand("sqlite3 " + ShellQuote(db) + " " + ShellQuote(sql),
                                          &out) == 0;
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
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[++i]));
  }

  lanzhou::usage::testing::MiddlewareRig rig;
  std::string error;
  if (!rig.Start(&error, {}, AddBenchCode)) {
    std::fprintf(stderr, "cannot start: %s\n", error.c_str());
    return 1;
  }
  lanzhou::xl::testing::TempDir work;
  fs::current_path(work.path());

  const std::string dump =
      "sqlite3 -csv -readonly " + ShellQuote(rig.database()) + " " +
      ShellQuote(std::string("select * from InformationSheet where 附加信息 ='") + kCode + "'") +
      " > dump.csv";

  const fs::path book_file =
      work.path() / (lanzhou::WideToUtf8(lanzhou::usage::kUsageWorkbookName) + ".xls");
  std::vector<double> query_ms, dump_ms;
  long peak_kib = 0, before_kib = 0;
  for (int run = 0; run < runs; ++run) {
    // The dump.
    std::string out;
    const auto d0 = Clock::now();
    if (lanzhou::xl::testing::RunCommand(dump, &out) != 0) {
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
    before_kib = StatusKib("VmRSS");
    ResetPeak();
    const auto q0 = Clock::now();
    if (!lanzhou::usage::testing::RunUsageTask(*window)) {
      std::fprintf(stderr, "the query did not end\n");
      return 1;
    }
    query_ms.push_back(Ms(Clock::now() - q0));
    peak_kib = std::max(peak_kib, StatusKib("VmHWM"));
    const auto size = fs::file_size(book_file);
    std::printf("run %d: query %.0f ms (workbook %.1f MB), sqlite3 -csv %.0f ms (%.1f MB)\n",
                run + 1, query_ms.back(), size / 1e6, dump_ms.back(),
                fs::file_size("dump.csv") / 1e6);
    window.reset();
  }

  const double q = Median(query_ms), d = Median(dump_ms);
  std::printf("\n| case | median | best |\n|---|---:|---:|\n");
  std::printf("| usage query, task start to workbook saved (%d records) | %.0f ms | %.0f ms |\n",
              kRecords, q, *std::min_element(query_ms.begin(), query_ms.end()));
  std::printf("| `sqlite3 -csv` of the same rows into a file | %.0f ms | %.0f ms |\n", d,
              *std::min_element(dump_ms.begin(), dump_ms.end()));
  std::printf("\nratio (median): %.1f x the dump (target: within 3 x)\n", q / d);
  std::printf(
      "client peak resident set during a query: %.1f MiB (%.1f MiB before it; "
      "target: under 100 MiB)\n",
      peak_kib / 1024.0, before_kib / 1024.0);
  fs::current_path("/");
  return 0;
}
