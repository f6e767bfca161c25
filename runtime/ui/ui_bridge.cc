#include "runtime/ui/ui_bridge.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

namespace lanzhou::ui {

// The state of one call from another thread. Guarded by the bridge's mutex.
struct UiBridge::Request {
  enum class State { kPending, kRunning, kDone, kAbandoned };
  const std::function<void()>* call = nullptr;  // lives on the waiting caller's stack
  State state = State::kPending;
};

namespace {

const QEvent::Type kServeEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

}  // namespace

class UiBridge::Receiver : public QObject {
 public:
  explicit Receiver(UiBridge* bridge) : bridge_(bridge) {}

  class ServeEvent : public QEvent {
   public:
    explicit ServeEvent(std::shared_ptr<Request> request)
        : QEvent(kServeEvent), request_(std::move(request)) {}
    const std::shared_ptr<Request>& request() const { return request_; }

   private:
    std::shared_ptr<Request> request_;
  };

  bool event(QEvent* event) override {
    // A ServeEvent is made and posted under the bridge's mutex; taking that mutex here orders
    // its contents before this read in a way that race checkers see too (Qt's own hand-over
    // of the event is invisible to them).
    { MutexLock lock(&bridge_->mu_); }
    if (event->type() != kServeEvent) return QObject::event(event);
    bridge_->Serve(static_cast<ServeEvent*>(event)->request());
    return true;
  }

 private:
  UiBridge* const bridge_;
};

UiBridge::UiBridge() : ui_thread_(std::this_thread::get_id()) {
  MutexLock lock(&mu_);
  receiver_ = new Receiver(this);
}

UiBridge::~UiBridge() {
  Receiver* receiver = nullptr;
  {
    MutexLock lock(&mu_);
    shutting_down_ = true;
    receiver = receiver_;
    receiver_ = nullptr;
  }
  changed_.SignalAll();
  // Deleting the receiver drops the calls still queued for it.
  if (OnUiThread()) {
    delete receiver;
  } else {
    receiver->deleteLater();
  }
}

bool UiBridge::Run(const std::function<void()>& call) {
  if (OnUiThread()) {
    call();
    return true;
  }
  auto request = std::make_shared<Request>();
  request->call = &call;
  MutexLock lock(&mu_);
  if (shutting_down_ || receiver_ == nullptr) return false;
  // Posted under the lock so the receiver cannot be deleted in between.
  QCoreApplication::postEvent(receiver_, new Receiver::ServeEvent(request));
  while (request->state != Request::State::kDone &&
         !(shutting_down_ && request->state != Request::State::kRunning)) {
    changed_.Wait(&mu_);
  }
  if (request->state == Request::State::kDone) return true;
  // Invariant: a pending call is never run once its caller has left.
  request->state = Request::State::kAbandoned;
  return false;
}

void UiBridge::Serve(const std::shared_ptr<Request>& request) {
  {
    MutexLock lock(&mu_);
    if (request->state != Request::State::kPending) return;
    request->state = Request::State::kRunning;
  }
  (*request->call)();
  {
    MutexLock lock(&mu_);
    request->state = Request::State::kDone;
  }
  changed_.SignalAll();
}

void UiBridge::BeginShutdown() {
  {
    MutexLock lock(&mu_);
    shutting_down_ = true;
  }
  changed_.SignalAll();
}

bool UiBridge::shutting_down() {
  MutexLock lock(&mu_);
  return shutting_down_;
}

}  // namespace lanzhou::ui
