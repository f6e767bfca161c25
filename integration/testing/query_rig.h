// For the usage query's tests and benchmark: the real main window (offscreen) driven as a
// press of the query button drives it, against a real lanzhou-middleware on a seeded SQLite
// file over TLS, through the real libCLIENT.so of the build.
//
// Main thread only (the thread that runs the Qt event loop), except where a comment says
// otherwise. Header-only, so the test and the benchmark programs compile it in.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QEventLoop>
#include <QTimer>

#include "app/main_window.h"
#include "deploy/deployment.h"
#include "middleware/client_binding.h"
#include "middleware/library_arguments.h"
#include "middleware/library_start.h"
#include "middleware/notices.h"
#include "runtime/mutex.h"
#include "runtime/ui/test_application.h"
#include "server/testing/server_process.h"
#include "testing/paths.h"
#include "testing/temp_dir.h"

namespace lanzhou::usage::testing {

// The main window without the start-up's single-instance guard and notice download (tests
// in parallel processes must not meet), telling when the task event, and so the usage
// query, has begun and ended.
class QueryWindow : public rg_my_main_window {
 public:
  // The window may still be open: the running task ends before this part goes.
  ~QueryWindow() override { EndTasks(); }

  std::int32_t rg_ChuangJianWanBi(void*, std::int32_t) override { return 0; }
  // On the task worker.
  std::int32_t rg_RenWuShiJian(void* source, std::int32_t tag, std::int64_t task_id) override {
    started = true;
    const std::int32_t result = rg_my_main_window::rg_RenWuShiJian(source, tag, task_id);
    finished = true;
    return result;
  }

  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
};

// The middleware calls of a run as the library reports them through the client object's
// event slots: "take" (a connection id), "statement <mode> <result>", "release <same id>
// <released>", "closed" (the session), "lost <status>" (a failed heartbeat). Session
// openings are left out. The library calls the
// slots on its notification thread, in the order of the calls.
class CallTrace {
 public:
  explicit CallTrace(rg_ZhongJianJianKeHuDuanLei_n& client)
      : target_(rg_ShiJianMuBiao::Create(this)) {
    for (int n : {1, 2, 3, 5}) client.event(n).Wire(&OnNotice, target_, n);
  }
  ~CallTrace() {
    target_->Detach();
    target_->Release();
  }
  CallTrace(const CallTrace&) = delete;
  CallTrace& operator=(const CallTrace&) = delete;

  // Runs `hook` on the notification thread after each statement's notice, with the number
  // of statements so far (1 for the first statement of the trace); empty: none. The hook
  // runs before the next notice is recorded, so it can act on the server between two
  // statements of a run.
  void OnStatement(std::function<void(int statements)> hook) {
    MutexLock lock(&mu_);
    hook_ = std::move(hook);
  }

  // Runs `hook` on the notification thread with each call as it is about to be recorded
  // ("take", "statement 1 0", ...); empty: none.
  void OnCall(std::function<void(const std::string& call)> hook) {
    MutexLock lock(&mu_);
    call_hook_ = std::move(hook);
  }

  // Waits (at most `timeout_ms`) for the session-closed notice, then returns the calls so far
  // and starts a new trace.
  std::vector<std::string> TakeUntilClosed(int timeout_ms = 60000) {
    MutexLock lock(&mu_);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!closed_ && cv_.WaitUntil(&mu_, until)) {
    }
    closed_ = false;
    statements_ = 0;
    return std::exchange(calls_, {});
  }

 private:
  static std::int64_t OnNotice(void* target, void*, std::int32_t n, const rg_EventValues& v) {
    static_cast<CallTrace*>(target)->Record(n, v[0]);
    return 0;
  }
  void Record(std::int32_t n, std::int64_t payload) {
    MutexLock lock(&mu_);
    if (n == 1) {
      const auto* record = reinterpret_cast<const rg_ZhiHangYuGouLei*>(payload);
      Add("statement " + std::to_string(record->mode) + " " + std::to_string(record->result));
      if (hook_) hook_(++statements_);
      return;
    }
    const auto* notice = reinterpret_cast<const rg_ZhiHangJiLuJiShiWu*>(payload);
    if (n == 2) {
      taken_ = notice->first;
      Add("take");
    } else if (n == 3) {
      Add(std::string("release ") + (notice->first == taken_ ? "same " : "other ") +
          std::to_string(notice->second));
    } else if (n == 5 && notice->first == 0) {
      // A failed heartbeat reports the session lost with the failure's status code; the
      // session is closed only by gbzjj.
      if (notice->second != 0) {
        Add("lost " + std::to_string(notice->second));
        return;
      }
      Add("closed");
      closed_ = true;
      cv_.SignalAll();
    }
  }
  void Add(const std::string& call) EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (call_hook_) call_hook_(call);
    calls_.push_back(call);
  }

  rg_ShiJianMuBiao* const target_;
  Mutex mu_;
  CondVar cv_;
  std::vector<std::string> calls_ GUARDED_BY(mu_);
  std::int32_t taken_ GUARDED_BY(mu_) = 0;
  int statements_ GUARDED_BY(mu_) = 0;
  std::function<void(int)> hook_ GUARDED_BY(mu_);
  std::function<void(const std::string&)> call_hook_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

// A seeded SQLite file and a middleware server on it; the build's libCLIENT.so bound.
class MiddlewareRig {
 public:
  MiddlewareRig() : server_(dir_.path()) {}
  ~MiddlewareRig() { server_.Stop(); }
  MiddlewareRig(const MiddlewareRig&) = delete;
  MiddlewareRig& operator=(const MiddlewareRig&) = delete;

  // `limits` is the body of the server's [limits] (failed lookups unlimited by default).
  // `prepare_database` may change the seeded file before the server opens it.
  bool Start(std::string* error, const std::string& limits = {},
             const std::function<bool(const std::string& db)>& prepare_database = {}) {
    lanzhou::ui::TestApplication();
    if (!lanzhou::testing::SeedSqliteFile(database(), error)) return false;
    if (prepare_database && !prepare_database(database())) {
      *error = "cannot prepare " + database();
      return false;
    }
    lanzhou::testing::ServerOptions options;
    options.sqlite_path = database();
    if (!limits.empty()) options.limits = limits;
    if (!server_.Start(options, error)) return false;
    auto& binding = middleware::TheClientBinding();
    if (!binding.resolved()) {
      if (auto failure = binding.Resolve(lanzhou::testing::BinDir())) {
        *error = WideToUtf8(failure->description);
        return false;
      }
    }
    return true;
  }

  std::string database() const { return dir_.File("qvxf.sqlite"); }
  int port() const { return server_.port(); }
  // The server process, to stop, resume or kill it during a run.
  lanzhou::testing::ServerProcess& server() { return server_; }
  std::string Log() const { return server_.Log(); }

 private:
  lanzhou::testing::TempDir dir_{"lz-usage"};
  lanzhou::testing::ServerProcess server_;
};

// The library calls of a successful query start: cshzjj with the deployment integer, gjzjj
// with the client's seven receivers, ljsjk "qvxf" 2. True when connected.
inline bool Connect(rg_my_main_window& window, int port, const CWString& identity) {
  const auto& client = middleware::Client();
  const Deployment& deployment = CurrentDeployment();
  const std::int32_t initialised = middleware::InitialiseClientLibrary(
      u"127.0.0.1", port, deployment.deployment_integer, identity, deployment.ca_bundle);
  const auto r = window.rg_KeHuDuan.LibraryReceivers();
  client.gjzjj(r[0], r[1], r[2], r[3], r[4], r[5], r[6]);
  return initialised == 1 && client.ljsjk(middleware::kDatabase, middleware::kConnectionMode) != 0;
}

// Submits task 5 as the query start does and serves the window until the query has ended
// (at most `timeout_ms`). True when it ended. The wait runs an event loop as the program's
// own does, so that the worker's blocking control calls are served as soon as they are
// posted; a timer looks at the end every millisecond. `each_pump`, when given, runs on
// this thread at every look.
inline bool RunUsageTask(QueryWindow& window, int timeout_ms = 300000,
                         const std::function<void()>& each_pump = {}) {
  window.finished = false;
  window.started = false;
  window.rg_XianChengChi.StartPool();
  window.rg_XianChengChi.rg_TiJiaoRenWu();
  QElapsedTimer clock;
  clock.start();
  QEventLoop loop;
  QTimer look;
  look.setInterval(1);
  bool ended = false;
  QObject::connect(&look, &QTimer::timeout, [&] {
    if (each_pump) each_pump();
    // Windows closed with deleteLater() go away here too.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ended = window.finished.load();
    if (ended || clock.elapsed() > timeout_ms) loop.quit();
  });
  look.start();
  loop.exec();
  return ended;
}

}  // namespace lanzhou::usage::testing
