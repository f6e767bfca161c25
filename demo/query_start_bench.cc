// How long a press holds the window: the query start against the local deployment (real
// HTTPS server, address service, middleware server and client library), and the exit notice
// that closing the window waits for. The machine code is given, so its bounded wait for the
// hardware serials (up to about 2 s where serials cannot be read) stays out of the figures.
//
//   build-release/bin/query_start_bench --benchmark_repetitions=5
//       --benchmark_report_aggregates_only=true   (one line)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "app/cooldown.h"
#include "app/main_window.h"
#include "app/query_start.h"
#include "demo/testing/local_deployment.h"
#include "middleware/client_binding.h"
#include "middleware/statement_execution.h"
#include "runtime/ui/test_application.h"
#include "testing/paths.h"

namespace {

using lanzhou::testing::LocalDeployment;

LocalDeployment* deployment = nullptr;

class BenchWindow : public rg_my_main_window {
 public:
  std::int32_t rg_ChuangJianWanBi(void*, std::int32_t) override { return 0; }
};

std::unique_ptr<BenchWindow> window;

enum Source { kPrimary, kFallback, kSharedNote };

void UseSource(Source source) {
  const std::string good =
      lanzhou::testing::ConfigurationText("配置", "127.0.0.1", deployment->middleware_port());
  const std::string bad = "<html>404</html>";
  const std::string note =
      lanzhou::testing::SharedNotePage("<p>中间件服务器IP=127.0.0.1哈哈</p><p>服务器端口号=" +
                                       std::to_string(deployment->middleware_port()) + "嘿嘿</p>");
  deployment->WriteSiteFile(lanzhou::testing::kPrimaryPath, source == kPrimary ? good : bad);
  deployment->WriteSiteFile(lanzhou::testing::kFallbackPath, source == kFallback ? good : bad);
  deployment->WriteSiteFile(lanzhou::testing::kSharedNotePath, note);
}

lanzhou::app::QueryStartSources QuickSources() {
  auto sources = lanzhou::app::QueryStartSources::Program();
  sources.machine_code = [] { return CWString(u"553533"); };
  return sources;
}

// The configuration search alone, by the source that names the server.
void BM_FindServer(benchmark::State& state) {
  UseSource(static_cast<Source>(state.range(0)));
  const auto sources = QuickSources();
  for (auto _ : state) {
    lanzhou::app::FindServer(*window, sources);
    if (window->rg_FuWuQiIP.empty()) state.SkipWithError("no server found");
  }
}
BENCHMARK(BM_FindServer)
    ->Arg(kPrimary)
    ->Arg(kFallback)
    ->Arg(kSharedNote)
    ->ArgName("source")
    ->Unit(benchmark::kMillisecond);

// The whole press: search, probe, library initialisation and connection, submission. The
// usage query of the empty code box that follows runs untimed.
void BM_QueryStart(benchmark::State& state) {
  UseSource(kPrimary);
  const auto sources = QuickSources();
  const CWString no_code = u"你没有输入要查询的附加码";
  for (auto _ : state) {
    lanzhou::app::StartQuery(*window, sources);
    state.PauseTiming();
    if (!lanzhou::ui::PumpUntil(
            [&] { return window->rg_XinXiBianJiKuang.text().find(no_code) != CWString::npos; })) {
      state.SkipWithError("the usage query did not end");
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_QueryStart)->Unit(benchmark::kMillisecond);

// What closing the window waits for: the link closed and the exit message delivered.
void BM_ExitNotice(benchmark::State& state) {
  for (auto _ : state) {
    rg_GuanBiZhongJianJian();
    lanzhou::app::SendExitMessage();
  }
}
BENCHMARK(BM_ExitNotice)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  lanzhou::ui::TestApplication();
  deployment = new LocalDeployment;
  std::string error;
  if (!deployment->Start({}, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  lanzhou::SetDeployment(deployment->ClientDeployment());
  if (auto failure = lanzhou::middleware::TheClientBinding().Resolve(lanzhou::testing::BinDir())) {
    std::fprintf(stderr, "%s\n", lanzhou::WideToUtf8(failure->description).c_str());
    return 1;
  }
  window = std::make_unique<BenchWindow>();
  window->Create();
  benchmark::RunSpecifiedBenchmarks();
  window.reset();
  delete deployment;
  benchmark::Shutdown();
  return 0;
}
