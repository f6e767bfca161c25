#include "server/middleware_server.h"

#include <grpc/grpc.h>
#include <grpcpp/grpcpp.h>
#include <spdlog/spdlog.h>

#include <thread>

#include "runtime/mutex.h"
#include "server/database_watch.h"
#include "server/health_service.h"
#include "server/metrics.h"
#include "server/middleware_service.h"
#include "server/proxy_relay.h"
#include "server/reloadable_credentials.h"
#include "server/statement_queues.h"
#include "server/tls_key_pair.h"

namespace lanzhou::server {
namespace {

namespace pb = ::lanzhou::middleware::v1;

constexpr auto kDatabaseCheckEvery = std::chrono::milliseconds(2000);
constexpr auto kDatabaseCheckTimeout = std::chrono::milliseconds(3000);
constexpr int kMaxStreamsPerConnection = 64;

class ServerImpl final : public MiddlewareServer {
 public:
  ServerImpl(std::unique_ptr<MiddlewareService> service, PemKeyPair key_pair, int idle_seconds)
      : service_(std::move(service)),
        key_pair_(std::move(key_pair)),
        sweep_every_(std::max(1, std::min(5, idle_seconds / 4))) {}

  ~ServerImpl() override {
    Shutdown(0);
    Wait();
  }

  bool Listen(const ServerConfig& config, std::string* error) {
    // The standard health service (grpc.health.v1) on the same port: "" and the middleware
    // service are SERVING while every configured database answers.
    grpc::ServerBuilder builder;
    builder.AddListeningPort(config.listen, key_pair_.Credentials(), &port_);
    builder.RegisterService(service_.get());
    builder.RegisterService(health_.service());
    builder.SetMaxSendMessageSize(
        static_cast<int>(std::min<std::int64_t>(config.max_result_bytes + (1 << 20), INT32_MAX)));
    builder.SetMaxReceiveMessageSize(1 << 20);
    LimitConnections(config, &builder);
    // Connections from the balancer listener come in on a loopback port of their own.
    int relayed_port = 0;
    if (!config.balancer_listen.empty()) {
      builder.AddListeningPort("127.0.0.1:0", key_pair_.Credentials(), &relayed_port);
    }
    queues_ = std::make_unique<StatementQueues>(&builder, PollingThreads(config));
    server_ = builder.BuildAndStart();
    if (!server_ || port_ == 0) {
      *error = "cannot listen on " + config.listen;
      return false;
    }
    queues_->Start(service_.get());
    if (!config.balancer_listen.empty() && !StartBalancer(config, relayed_port, error)) {
      return false;
    }
    service_->metrics().SetLiveFigures([this] {
      LiveFigures f = service_->Live();
      if (balancer_) f.relay = balancer_->Figures();
      return f;
    });
    WatchDatabases();
    sweeper_ = std::thread([this] { SweepLoop(); });
    return true;
  }

  int port() const override { return port_; }

  bool Reload(const ServerConfig& config, std::string* error) override {
    const std::shared_ptr<const Running> previous = service_->Current();
    PemKeyPair pair;
    if (!LoadPemKeyPair(config.certificate, config.private_key, &pair, error)) return false;
    std::shared_ptr<Running> next = BuildRunning(config, previous.get(), error);
    if (!next) return false;
    if (config.listen != previous->config.listen) {
      spdlog::warn("listen = \"{}\" takes effect at the next start; still listening on {}",
                   config.listen, previous->config.listen);
    }
    if (config.metrics_listen != previous->config.metrics_listen) {
      spdlog::warn("[metrics] listen takes effect at the next start");
    }
    if (config.balancer_listen != previous->config.balancer_listen) {
      spdlog::warn("[balancer] listen takes effect at the next start");
    }
    // What only a start applies stays as it started.
    KeepSettingsAppliedAtStart(previous->config, &next->config);
    if (balancer_) balancer_->SetAllowed(config.balancer_from);
    service_->metrics().SetCertificateExpiry(pair.not_after);
    key_pair_.Replace(std::move(pair));
    service_->Replace(next, balancer_.get());
    // Databases taken over unchanged are opened afresh; calls in flight keep theirs.
    for (const auto& [name, db] : next->databases) {
      const auto old = previous->databases.find(name);
      if (old != previous->databases.end() && old->second == db) db->Reopen();
    }
    // The watch follows the databases now configured.
    watch_.reset();
    WatchDatabases();
    return true;
  }

  void ReloadEnded(bool ok) override { service_->metrics().ReloadEnded(ok); }

  void Shutdown(int grace_seconds) override {
    {
      MutexLock lock(&mu_);
      if (stopping_) return;
      stopping_ = true;
    }
    cv_.SignalAll();
    service_->sessions().NoticeAll("server stopping");
    watch_.reset();
    service_->metrics().SetServing(false);
    // Relayed connections carry calls in flight: the relay goes once the server has stopped.
    if (balancer_) balancer_->StopAccepting();
    service_->metrics().SetLiveFigures({});  // before the relay goes
    if (server_) {
      health_.Shutdown();  // NOT_SERVING from now on
      server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(grace_seconds));
      queues_->Stop();
    }
    balancer_.reset();
    if (sweeper_.joinable()) sweeper_.join();
    {
      MutexLock lock(&mu_);
      stopped_ = true;
    }
    cv_.SignalAll();
  }

  void SetDrainPhase(DrainPhase phase) override {
    service_->drain().Set(phase);
    service_->metrics().SetDraining(phase != DrainPhase::kServing);
    // The database watch keeps it so from its next check on.
    if (phase != DrainPhase::kServing) {
      service_->metrics().SetServing(false);
      health_.SetServing(false);
    }
  }
  std::size_t SessionsOpen() const override { return service_->sessions().size(); }
  std::size_t CloseSessionsUnusedSince(std::chrono::steady_clock::time_point since) override {
    return service_->sessions().CloseUnusedSince(since);
  }

  void Wait() override {
    MutexLock lock(&mu_);
    while (!stopped_) cv_.Wait(&mu_);
  }

 private:
  // Bounds what connections may hold: a TLS handshake must finish within the configured
  // time (gRPC's default lets a silent peer hold a connection for 120 s), a connection
  // without calls is closed once no session could still be alive on it, calls in flight are
  // bounded per connection, and the threads serving calls are bounded in all.
  void LimitConnections(const ServerConfig& config, grpc::ServerBuilder* builder) {
    builder->AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS,
                                config.handshake_timeout_seconds * 1000);
    builder->AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS,
                                std::max(60, 2 * config.session_idle_seconds) * 1000);
    builder->AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, kMaxStreamsPerConnection);
    // The middleware service's calls arrive on the statement queues' threads
    // (PollingThreads); health is a callback service, polled by gRPC's own few threads. The
    // threads that may block are the statement threads (at most max_threads) and the health
    // service's Watch threads.
  }

  // One polling thread per core: each runs the statements it polls, so more would only
  // take turns on the cores.
  static int PollingThreads(const ServerConfig& config) {
    const int cores = static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
    return std::min(cores, config.max_threads);
  }

  // Checks the databases once now and then periodically; health and metrics follow.
  void WatchDatabases() {
    std::vector<DatabaseWatch::Watched> watched;
    for (const auto& [name, db] : service_->Current()->databases) watched.push_back({name, db});
    databases_up_.clear();
    std::vector<std::string> names;
    for (const DatabaseWatch::Watched& w : watched) names.push_back(w.name);
    watch_ = std::make_unique<DatabaseWatch>(
        std::move(watched), kDatabaseCheckEvery, kDatabaseCheckTimeout,
        [this, names](const std::vector<bool>& up) { ReportDatabases(names, up); });
    ReportDatabases(names, watch_->Check());
    watch_->Start();
  }

  void ReportDatabases(const std::vector<std::string>& names, const std::vector<bool>& up) {
    bool all = true;
    std::map<std::string, bool> by_name;
    for (size_t i = 0; i < up.size(); ++i) {
      by_name[names[i]] = up[i];
      all = all && up[i];
      const bool was_up = i < databases_up_.size() ? databases_up_[i] : true;
      if (was_up && !up[i]) spdlog::error("database {} does not answer", names[i]);
      if (!was_up && up[i]) spdlog::info("database {} answers again", names[i]);
    }
    databases_up_ = up;
    service_->metrics().SetDatabasesUp(by_name);
    all = all && !service_->drain().draining();
    service_->metrics().SetServing(all);
    health_.SetServing(all);
  }

  bool StartBalancer(const ServerConfig& config, int relayed_port, std::string* error) {
    BalancerRelayOptions o;
    o.listen = config.balancer_listen;
    o.from = config.balancer_from;
    o.target_port = relayed_port;
    o.header_timeout = std::chrono::seconds(config.handshake_timeout_seconds);
    o.limits = RelayLimits(config);
    balancer_ = BalancerRelay::Start(o, error);
    if (!balancer_) return false;
    spdlog::info(
        "balancer listener on port {} ({}; PROXY protocol v2 from {}; at most {} "
        "connections)",
        balancer_->port(), config.balancer_listen, fmt::join(config.balancer_from, ", "),
        balancer_->max_connections());
    return true;
  }

  void SweepLoop() {
    MutexLock lock(&mu_);
    while (!stopping_) {
      cv_.WaitFor(&mu_, std::chrono::seconds(sweep_every_));
      if (stopping_) break;
      lock.Unlock();
      service_->Sweep();
      lock.Lock();
    }
  }

  const std::unique_ptr<MiddlewareService> service_;                           // outlives server_
  HealthService health_{{pb::Middleware::service_full_name()}, &PeerAddress};  // outlives server_
  ReloadableKeyPair key_pair_;  // outlives server_, whose handshakes ask it
  const int sweep_every_;
  std::unique_ptr<StatementQueues> queues_;  // outlives server_
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  std::unique_ptr<BalancerRelay> balancer_;  // relays to server_; closed once server_ stopped
  std::unique_ptr<DatabaseWatch> watch_;     // reports on its own thread; stopped before server_
  std::vector<bool> databases_up_;           // the last report, on the watch's thread only
  std::thread sweeper_;
  Mutex mu_;
  CondVar cv_;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
};

}  // namespace

std::unique_ptr<MiddlewareServer> MiddlewareServer::Start(const ServerConfig& config,
                                                          std::string* error) {
  PemKeyPair pair;
  if (!LoadPemKeyPair(config.certificate, config.private_key, &pair, error)) return nullptr;
  std::shared_ptr<Running> running = BuildRunning(config, nullptr, error);
  if (!running) return nullptr;
  MetricsSetup setup;
  setup.listen = config.metrics_listen;
  LimitMetricsListener(config, &setup);
  setup.statements = running->allowlist.Labels();
  setup.certificate_not_after = pair.not_after;
  for (const auto& [name, db] : running->databases) setup.databases.push_back(name);
  std::unique_ptr<Metrics> metrics = Metrics::Create(setup, error);
  if (!metrics) return nullptr;
  if (metrics->port() != 0) {
    spdlog::info("metrics on port {} ({}, /metrics)", metrics->port(), config.metrics_listen);
  }
  auto service = std::make_unique<MiddlewareService>(std::move(running), std::move(metrics));
  auto server = std::make_unique<ServerImpl>(std::move(service), std::move(pair),
                                             config.session_idle_seconds);
  if (!server->Listen(config, error)) return nullptr;
  return server;
}

}  // namespace lanzhou::server
