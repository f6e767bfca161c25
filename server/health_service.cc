#include "server/health_service.h"

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <set>

#include "proto/health.grpc.pb.h"
#include "runtime/mutex.h"
#include "runtime/thread_annotations.h"
#include "server/result_out.h"
#include "server/statement_threads.h"

namespace lanzhou::server {
namespace {

namespace health = ::grpc::health::v1;
using Response = health::HealthCheckResponse;

// Each Watch holds one thread of the health service while it lasts: only this many at once,
// and only so many of them for one client address, so that one client cannot take them all.
constexpr int kMaxWatches = 8;
constexpr int kMaxWatchesPerAddress = 2;
// How often a Watch looks whether its client has gone while nothing changes.
constexpr auto kWatchCheckEvery = std::chrono::seconds(1);

// A Watch call; it ends itself with its call, after telling its thread.
using WatchReactor = SignalledWriteReactor<Response>;

// A Watch refused at once.
class RefusedWatch final : public grpc::ServerWriteReactor<Response> {
 public:
  void OnDone() override { delete this; }
};

// Ends `reactor`'s call with `status` and waits until it has ended.
void FinishAndWait(WriteSignal* signal, grpc::ServerWriteReactor<Response>* reactor,
                   const grpc::Status& status) {
  signal->Begin();
  reactor->Finish(status);
  bool ok = false;
  signal->WaitUntil(nullptr, &ok);
}

}  // namespace

class HealthService::Impl final : public health::Health::CallbackService {
 public:
  Impl(const std::vector<std::string>& services, PeerAddress peer_address)
      : known_(Known(services)), peer_address_(std::move(peer_address)) {}

  // Answered on the thread that read it.
  grpc::ServerUnaryReactor* Check(grpc::CallbackServerContext* ctx,
                                  const health::HealthCheckRequest* req, Response* reply) override {
    grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
    if (!known_.count(req->service())) {
      reactor->Finish(grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown service"));
      return reactor;
    }
    {
      MutexLock lock(&mu_);
      reply->set_status(serving_ ? Response::SERVING : Response::NOT_SERVING);
    }
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

  grpc::ServerWriteReactor<Response>* Watch(grpc::CallbackServerContext* ctx,
                                            const health::HealthCheckRequest* req) override {
    const std::string address = peer_address_(ctx->peer());
    grpc::Status refused;
    {
      MutexLock lock(&mu_);
      int& mine = by_address_[address];
      if (watches_ >= kMaxWatches) {
        refused = grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "too many health watches");
      } else if (mine >= kMaxWatchesPerAddress) {
        refused = grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                               "too many health watches from this address");
      } else {
        ++mine;
        ++watches_;
      }
      if (mine == 0) by_address_.erase(address);
    }
    if (!refused.ok()) {
      auto* reactor = new RefusedWatch();
      reactor->Finish(refused);
      return reactor;
    }
    auto* signal = new WriteSignal();
    auto* reactor = new WatchReactor(signal);
    threads_.Run([this, ctx, req, signal, reactor, address] {
      const std::unique_ptr<WriteSignal> owned(signal);
      FinishAndWait(signal, reactor, Serve(ctx, *req, signal, reactor, address));
    });
    return reactor;
  }

  // Sends the current status, then each change, until the client goes or the server stops.
  grpc::Status Serve(grpc::CallbackServerContext* ctx, const health::HealthCheckRequest& req,
                     WriteSignal* signal, grpc::ServerWriteReactor<Response>* reactor,
                     const std::string& address) {
    MutexLock lock(&mu_);
    const bool known = known_.count(req.service()) > 0;
    std::uint64_t seen = ~std::uint64_t{0};
    while (!ctx->IsCancelled()) {
      if (seen != changes_) {
        seen = changes_;
        Response r;
        r.set_status(!known     ? Response::SERVICE_UNKNOWN
                     : serving_ ? Response::SERVING
                                : Response::NOT_SERVING);
        lock.Unlock();
        signal->Begin();
        reactor->StartWrite(&r);
        bool sent = false;
        signal->WaitUntil(nullptr, &sent);
        lock.Lock();
        if (!sent) break;
      }
      if (shut_down_) break;
      changed_.WaitFor(&mu_, kWatchCheckEvery);
    }
    --watches_;
    if (--by_address_[address] == 0) by_address_.erase(address);
    return shut_down_ ? grpc::Status(grpc::StatusCode::UNAVAILABLE, "server stopping")
                      : grpc::Status::OK;
  }

  void SetServing(bool serving) {
    {
      MutexLock lock(&mu_);
      if (shut_down_ || serving == serving_) return;
      serving_ = serving;
      ++changes_;
    }
    changed_.SignalAll();
  }

  void Shutdown() {
    {
      MutexLock lock(&mu_);
      shut_down_ = true;
      serving_ = false;
      ++changes_;
    }
    changed_.SignalAll();
  }

 private:
  static std::set<std::string> Known(const std::vector<std::string>& services) {
    std::set<std::string> known(services.begin(), services.end());
    known.insert("");
    return known;
  }

  const std::set<std::string> known_;
  const PeerAddress peer_address_;
  Mutex mu_;
  CondVar changed_;
  bool serving_ GUARDED_BY(mu_) = false;
  bool shut_down_ GUARDED_BY(mu_) = false;
  std::uint64_t changes_ GUARDED_BY(mu_) = 0;  // counts changes, so a Watch misses none
  int watches_ GUARDED_BY(mu_) = 0;
  std::map<std::string, int> by_address_ GUARDED_BY(mu_);  // watches per client address
  StatementThreads threads_{kMaxWatches};                  // last: its Watches use the above
};

HealthService::HealthService(const std::vector<std::string>& services, PeerAddress peer_address)
    : impl_(std::make_unique<Impl>(services, std::move(peer_address))) {}
HealthService::~HealthService() = default;
grpc::Service* HealthService::service() { return impl_.get(); }
void HealthService::SetServing(bool serving) { impl_->SetServing(serving); }
void HealthService::Shutdown() { impl_->Shutdown(); }

}  // namespace lanzhou::server
