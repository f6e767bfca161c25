// Run: <build>/bin/ui_bench (uses Qt's offscreen platform unless QT_QPA_PLATFORM is set).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEventLoop>

#include <chrono>
#include <functional>
#include <thread>

#include "runtime/ui/button.h"
#include "runtime/ui/edit_box.h"
#include "runtime/ui/form.h"
#include "runtime/ui/label.h"
#include "runtime/ui/test_application.h"

namespace {

using lanzhou::W;

class BenchForm : public rg_form {
 public:
  BenchForm() : target_(rg_ShiJianMuBiao::Create(this)) {}
  ~BenchForm() override {
    BeginShutdown();
    target_->Detach();
    target_->Release();
  }
  int ClientWidth() const override { return 564; }
  int ClientHeight() const override { return 426; }
  void rg_LianJieShiJian() override { button.clicked_event().Wire(&Ignore, target_); }
  void rg_ChuangJianZuJian() override {
    rg_LianJieShiJian();
    code.Create(*this, 101, {141, 54, 256, 40}, {});
    button.Create(*this, 102, {413, 54, 136, 40}, W("查询并导出使用记录"), true);
    rg_edit_box::Style style;
    style.multi_line = true;
    log.Create(*this, 103, {5, 102, 560, 328}, style);
    prompt.Create(*this, 107, {13, 62, 120, 32}, W("请输入附加码"));
  }
  static std::int64_t Ignore(void*, void*, std::int32_t, const rg_EventValues&) { return 0; }

  rg_edit_box code;
  rg_button1 button;
  rg_edit_box log;
  rg_label prompt;

 private:
  rg_ShiJianMuBiao* target_;
};

// Runs `work` on a worker thread while this (UI) thread runs a real event loop, as the
// program's UI thread does, until the worker is done.
void RunWorkerUnderEventLoop(const std::function<void()>& work) {
  QEventLoop loop;
  std::thread worker([&] {
    work();
    QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
  });
  loop.exec();
  worker.join();
}

void BM_SetTextOnTheUiThread(benchmark::State& state) {
  lanzhou::ui::TestApplication();
  BenchForm form;
  form.Create();
  const CWString text = W("m1234567");
  for (auto _ : state) benchmark::DoNotOptimize(form.code.SetText(text));
}
BENCHMARK(BM_SetTextOnTheUiThread);

// A worker writes `batch` times while the UI thread serves its event loop; the time is that
// of the worker's writes.
void BM_SetTextFromAWorker(benchmark::State& state) {
  lanzhou::ui::TestApplication();
  BenchForm form;
  form.Create();
  const CWString text = W("m1234567");
  const int batch = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::chrono::nanoseconds elapsed{};
    RunWorkerUnderEventLoop([&] {
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < batch; ++i) form.code.SetText(text);
      elapsed = std::chrono::steady_clock::now() - start;
    });
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_SetTextFromAWorker)->Arg(1000)->UseManualTime();

// Appending a log line the way the log does it: select the end, scroll, replace.
void BM_AppendLogLineFromAWorker(benchmark::State& state) {
  lanzhou::ui::TestApplication();
  BenchForm form;
  form.Create();
  const CWString line = W("2024年3月5日14时7分9秒  连接岚舟插件服务器成功！\r\n\r\n");
  const int batch = static_cast<int>(state.range(0));
  for (auto _ : state) {
    form.log.SetText(CWString());
    std::chrono::nanoseconds elapsed{};
    RunWorkerUnderEventLoop([&] {
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < batch; ++i) {
        const int end = form.log.TextLength();
        form.log.SetSelection(end, end);
        form.log.ScrollToCaret();
        form.log.ReplaceSelection(line);
      }
      elapsed = std::chrono::steady_clock::now() - start;
    });
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_AppendLogLineFromAWorker)->Arg(20)->Arg(200)->UseManualTime();

void BM_CreateAndDestroyAForm(benchmark::State& state) {
  lanzhou::ui::TestApplication();
  for (auto _ : state) {
    BenchForm form;
    form.Create();
  }
}
BENCHMARK(BM_CreateAndDestroyAForm);

}  // namespace

BENCHMARK_MAIN();
