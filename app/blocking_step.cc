#include "app/blocking_step.h"

#include <QEventLoop>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <memory>
#include <thread>

#include "runtime/mutex.h"
#include "runtime/ui/qt_access.h"

namespace lanzhou::app {

namespace {

// How often the UI thread looks whether a step has finished. The look is one mutex; the
// delay it adds to a step is at most this.
constexpr std::chrono::milliseconds kPollInterval{5};

std::atomic<int> running_steps{0};

// What the step thread and the UI thread share; kept alive by both.
struct StepState {
  Mutex mu;
  bool finished GUARDED_BY(mu) = false;
  CWString result GUARDED_BY(mu);

  bool Take(CWString* out) {
    MutexLock lock(&mu);
    if (!finished) return false;
    *out = std::move(result);
    return true;
  }
};

std::shared_ptr<StepState> Start(TextStep step) {
  auto state = std::make_shared<StepState>();
  running_steps.fetch_add(1);
  std::thread([state, step = std::move(step)] {
    CWString result = step ? step() : CWString();
    {
      MutexLock lock(&state->mu);
      state->result = std::move(result);
      state->finished = true;
    }
    running_steps.fetch_sub(1);
  }).detach();
  return state;
}

StepEnd Await(const rg_form& form, TextStep step, const Deadline* deadline, CWString* result) {
  QPointer<QWidget> window = ui::WindowOf(form);
  const bool had_window = !window.isNull();
  const std::shared_ptr<StepState> state = Start(std::move(step));

  QEventLoop loop;
  QTimer poll;
  poll.setInterval(kPollInterval);
  StepEnd end = StepEnd::kStopped;
  bool decided = false;
  auto look = [&] {
    if (decided) return;
    if (had_window && window.isNull()) {
      end = StepEnd::kStopped;
    } else if (state->Take(result)) {
      end = StepEnd::kDone;
    } else if (deadline != nullptr && std::chrono::steady_clock::now() >= *deadline) {
      end = StepEnd::kOutOfTime;
    } else {
      return;
    }
    decided = true;
    loop.quit();
  };
  QObject::connect(&poll, &QTimer::timeout, &loop, look);
  if (had_window) QObject::connect(window.data(), &QObject::destroyed, &loop, look);
  look();
  if (!decided) {
    poll.start();
    loop.exec();
    // The loop also ends when the application quits; then nothing more is waited for.
    look();
  }
  return decided ? end : StepEnd::kStopped;
}

}  // namespace

StepEnd AwaitStep(const rg_form& form, TextStep step, Deadline deadline, CWString* result) {
  return Await(form, std::move(step), &deadline, result);
}

StepEnd AwaitStep(const rg_form& form, TextStep step, CWString* result) {
  return Await(form, std::move(step), nullptr, result);
}

void RunStepThenDeliver(QObject* context, TextStep step,
                        std::function<void(const CWString&)> deliver) {
  if (context == nullptr) return;
  const std::shared_ptr<StepState> state = Start(std::move(step));
  // The timer dies with `context`, and the delivery with it.
  auto* poll = new QTimer(context);
  poll->setInterval(kPollInterval * 4);
  QObject::connect(poll, &QTimer::timeout, poll, [poll, state, deliver = std::move(deliver)] {
    CWString result;
    if (!state->Take(&result)) return;
    poll->stop();
    poll->deleteLater();
    deliver(result);
  });
  poll->start();
}

bool StepThreadsRunning() { return running_steps.load() > 0; }

}  // namespace lanzhou::app
