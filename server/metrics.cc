/*
 * Builds the server's Prometheus registry and serves it, with the /healthz and /ready answers, on
 * an HTTP listener of its own. Metrics::Create constructs PrometheusMetrics, which registers the
 * fixed series up front, and then Serve starts the listener, whose handler is Page. Event methods
 * such as StatementRan and CallRefused move counters as things happen. Figures that other parts of
 * the server hold are pulled only at scrape time, by Refresh through the callback given to
 * SetLiveFigures. Series labelled by a listed statement or a configured database are added and
 * removed when the configuration reloads, each set under its own mutex, so a label that is gone no
 * longer appears in the next scrape.
 */
#include "server/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <set>

#include "runtime/mutex.h"
#include "server/http_listener.h"
#include "server/process_metrics.h"

namespace lanzhou::server {
namespace {

using prometheus::Counter;
using prometheus::Gauge;
using prometheus::Histogram;
using prometheus::Registry;

// Each of these label arrays is indexed by its enum's value cast to size_t, so its order must
// follow the enum's declaration. SessionRefusal, Refusal and StatementOutcome list their values in
// exactly these orders.
constexpr std::array<const char*, 6> kSessionRefusals = {"deployment_integer", "protocol_version",
                                                         "identity",           "server_full",
                                                         "address_full",       "throttled"};
constexpr std::array<const char*, 8> kRefusals = {
    "deployment_integer", "not_listed",          "malformed",          "unknown_session",
    "throttled",          "failed_lookup_limit", "session_statements", "address_statements"};
constexpr std::array<const char*, 6> kOutcomes = {"ok",          "timeout", "cancelled",
                                                  "unavailable", "failed",  "too_large"};

// Wall-clock seconds since the Unix epoch, fractional part kept; it stamps the last successful
// reload.
double UnixSecondsNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Registers a family with a single unlabelled child and returns that child. The registry owns it,
// and the pointer stays valid while the registry lives.
Gauge* OneGauge(prometheus::Registry* registry, const char* name, const char* help) {
  return &prometheus::BuildGauge().Name(name).Help(help).Register(*registry).Add({});
}

// The standard process series, with the names, types and meanings of Prometheus' client
// libraries, and the build's versions; set anew at each scrape.
class ProcessSeries {
 public:
  // lanzhou_build_info is set to 1 once here with the BuildLabels() label set and is never touched
  // again.
  explicit ProcessSeries(prometheus::Registry* r)
      : cpu_(&prometheus::BuildCounter()
                  .Name("process_cpu_seconds_total")
                  .Help("Total user and system CPU time spent in seconds.")
                  .Register(*r)
                  .Add({})),
        resident_(OneGauge(r, "process_resident_memory_bytes", "Resident memory size in bytes.")),
        open_fds_(OneGauge(r, "process_open_fds", "Number of open file descriptors.")),
        max_fds_(OneGauge(r, "process_max_fds", "Maximum number of open file descriptors.")),
        start_(OneGauge(r, "process_start_time_seconds",
                        "Start time of the process since unix epoch in seconds.")) {
    prometheus::BuildGauge()
        .Name("lanzhou_build_info")
        .Help("1, labelled with the versions the server runs with")
        .Register(*r)
        .Add(BuildLabels())
        .Set(1);
  }

  // A Prometheus counter can only go up, so the CPU counter is raised by the difference to the
  // reading. For example, a counter at 3.2 and a reading of 3.5 give Increment(0.3); a reading
  // that is not higher leaves the counter as it is.
  void Refresh() {
    ProcessFigures f;
    ReadProcessFigures(&f);
    if (f.cpu_seconds > cpu_->Value()) cpu_->Increment(f.cpu_seconds - cpu_->Value());
    resident_->Set(f.resident_bytes);
    open_fds_->Set(f.open_fds);
    max_fds_->Set(f.max_fds);
    start_->Set(f.start_time_seconds);
  }

 private:
  Counter* const cpu_;
  Gauge* const resident_;
  Gauge* const open_fds_;
  Gauge* const max_fds_;
  Gauge* const start_;
};

// The connection pools' series, one each per configured database; those of a database
// that a reload removed go.
class PoolSeries {
 public:
  // The families start with no children; Set adds one child per database when it is first seen.
  explicit PoolSeries(prometheus::Registry* r)
      : open_(&prometheus::BuildGauge()
                   .Name("lanzhou_pool_connections_open")
                   .Help("Database connections open (idle, in use or being made), by database")
                   .Register(*r)),
        in_use_(&prometheus::BuildGauge()
                     .Name("lanzhou_pool_connections_in_use")
                     .Help("Database connections in use or being made, by database")
                     .Register(*r)),
        waiting_(&prometheus::BuildGauge()
                      .Name("lanzhou_pool_waiting")
                      .Help("Statements waiting for a database connection, by database")
                      .Register(*r)),
        retried_(&prometheus::BuildCounter()
                      .Name("lanzhou_pool_statements_retried_total")
                      .Help("Statements run again on another connection after theirs broke "
                            "under them, by database and by how the second run ended")
                      .Register(*r)) {}

  // Works in two passes. First it removes the series of every database in shown_ that is missing
  // from `pools`. Then it sets the gauges and advances the retry counters of each database
  // present.
  void Set(const std::map<std::string, PoolFigures>& pools) {
    for (auto it = shown_.begin(); it != shown_.end();) {
      if (pools.count(*it)) {
        ++it;
        continue;
      }
      for (prometheus::Family<Gauge>* f : {open_, in_use_, waiting_}) {
        // Add with labels that already exist returns the existing child, which gives Remove the
        // pointer it needs.
        f->Remove(&f->Add({{"database", *it}}));
      }
      for (const char* outcome : {"ok", "failed"}) {
        retried_->Remove(&retried_->Add({{"database", *it}, {"outcome", outcome}}));
      }
      retried_seen_.erase(*it);
      it = shown_.erase(it);
    }
    for (const auto& [database, p] : pools) {
      const prometheus::Labels labels = {{"database", database}};
      open_->Add(labels).Set(p.open);
      in_use_->Add(labels).Set(p.in_use);
      waiting_->Add(labels).Set(p.waiting);
      // operator[] creates zeros for a database seen for the first time, so its first scrape adds
      // the pool's whole figure.
      std::array<std::uint64_t, 2>& seen = retried_seen_[database];
      const std::array<std::uint64_t, 2> now = {p.retried_ok, p.retried_failed};
      const char* const outcomes[] = {"ok", "failed"};
      for (size_t i = 0; i < now.size(); ++i) {
        // A database opened afresh (its settings reloaded) counts from 0 again.
        const std::uint64_t more = now[i] >= seen[i] ? now[i] - seen[i] : now[i];
        retried_->Add({{"database", database}, {"outcome", outcomes[i]}})
            .Increment(static_cast<double>(more));
        seen[i] = now[i];
      }
      // Recording the name lets a later Set find and remove databases that a reload dropped.
      shown_.insert(database);
    }
  }

 private:
  prometheus::Family<Gauge>* const open_;
  prometheus::Family<Gauge>* const in_use_;
  prometheus::Family<Gauge>* const waiting_;
  prometheus::Family<Counter>* const retried_;
  std::set<std::string> shown_;
  // Per database: the pool's retry figures (ok, failed) at the last scrape.
  std::map<std::string, std::array<std::uint64_t, 2>> retried_seen_;
};

// Indexed by RelayRefusal's value; kCount sizes the array, so the four labels must follow that
// enum's order.
constexpr std::array<const char*, static_cast<size_t>(RelayRefusal::kCount)> kRelayRefusals = {
    "not_balancer", "full", "client_full", "no_header"};

// The balancer listener's series, added once it reports: none without a listener.
class RelaySeries {
 public:
  explicit RelaySeries(prometheus::Registry* r) : registry_(r) {}

  // The first call registers the gauge and the counter family, so a server that never reports
  // relay figures exposes none of these series. It runs only from Refresh, under live_mu_, which
  // keeps two scrapes from registering them twice.
  void Set(const RelayFigures& f) {
    if (!open_) {
      open_ = OneGauge(registry_, "lanzhou_balancer_connections_open",
                       "Connections open on the balancer listener");
      auto& refused = prometheus::BuildCounter()
                          .Name("lanzhou_balancer_refused_total")
                          .Help(
                              "Connections the balancer listener refused or closed before "
                              "relaying them, by reason")
                          .Register(*registry_);
      for (size_t i = 0; i < kRelayRefusals.size(); ++i) {
        refused_[i] = &refused.Add({{"reason", kRelayRefusals[i]}});
      }
    }
    open_->Set(f.open);
    for (size_t i = 0; i < kRelayRefusals.size(); ++i) {
      // The counters are brought up to the relay's running totals by difference. For example, a
      // counter at 1 and a total of 3 add 2; a total below the counter adds nothing.
      const double more = static_cast<double>(f.refused[i]) - refused_[i]->Value();
      if (more > 0) refused_[i]->Increment(more);
    }
  }

 private:
  prometheus::Registry* const registry_;
  Gauge* open_ = nullptr;
  std::array<Counter*, kRelayRefusals.size()> refused_{};
};

class PrometheusMetrics final : public Metrics {
 public:
  // The order of steps matters here. Each gauge pointer is assigned before the setter that writes
  // it (ReloadEnded, SetCertificateExpiry, SetSessionLimits) is called. The two statement families
  // must exist before AddStatement runs.
  explicit PrometheusMetrics(const MetricsSetup& s)
      : registry_(std::make_shared<prometheus::Registry>()), process_(registry_.get()) {
    namespace p = prometheus;
    Registry* r = registry_.get();
    reload_ok_ = OneGauge(r, "lanzhou_config_last_reload_successful",
                          "1 when the last reload of the configuration (or the start) succeeded");
    reload_time_ = OneGauge(r, "lanzhou_config_last_reload_success_timestamp_seconds",
                            "When the configuration was last loaded, at start or by a reload");
    // Startup counts as a successful load: the reload gauge reads 1 and the timestamp reads the
    // start time.
    ReloadEnded(true);
    expiry_ = OneGauge(r, "lanzhou_tls_certificate_expiry_timestamp_seconds",
                       "When the serving certificate expires");
    SetCertificateExpiry(s.certificate_not_after);
    budget_in_flight_ = OneGauge(r, "lanzhou_result_budget_bytes_in_flight",
                                 "Result bytes the statements in flight hold now");
    budget_limit_ = OneGauge(r, "lanzhou_result_budget_limit_bytes",
                             "Result bytes the statements in flight may hold together");
    budget_waiting_ = OneGauge(r, "lanzhou_result_budget_waiting",
                               "Statements waiting for room in the result budget now");
    sessions_open_ = &p::BuildGauge()
                          .Name("lanzhou_sessions_open")
                          .Help("Sessions open now")
                          .Register(*registry_)
                          .Add({});
    auto& limit = p::BuildGauge()
                      .Name("lanzhou_sessions_limit")
                      .Help("Most sessions open at once, for the server and for one address")
                      .Register(*registry_);
    // Both limits are children of one family, told apart by the scope label.
    limit_server_ = &limit.Add({{"scope", "server"}});
    limit_address_ = &limit.Add({{"scope", "address"}});
    SetSessionLimits(s.session_limit, s.session_limit_per_address);
    auto& refused = p::BuildCounter()
                        .Name("lanzhou_sessions_refused_total")
                        .Help("Sessions refused, by reason")
                        .Register(*registry_);
    for (size_t i = 0; i < kSessionRefusals.size(); ++i) {
      session_refusals_[i] = &refused.Add({{"reason", kSessionRefusals[i]}});
    }
    auto& refusals = p::BuildCounter()
                         .Name("lanzhou_refusals_total")
                         .Help("Calls and statements refused, by reason")
                         .Register(*registry_);
    for (size_t i = 0; i < kRefusals.size(); ++i) {
      refusals_[i] = &refusals.Add({{"reason", kRefusals[i]}});
    }
    failed_lookup_limits_ = &p::BuildCounter()
                                 .Name("lanzhou_failed_lookup_limits_total")
                                 .Help("Lookups refused because the failed-lookup limit was hit")
                                 .Register(*registry_)
                                 .Add({});
    result_bytes_ = &p::BuildCounter()
                         .Name("lanzhou_result_bytes_total")
                         .Help("Bytes of result sets sent to clients")
                         .Register(*registry_)
                         .Add({});
    statements_family_ = &p::BuildCounter()
                              .Name("lanzhou_statements_total")
                              .Help("Listed statements run, by statement and outcome")
                              .Register(*registry_);
    latency_family_ = &p::BuildHistogram()
                           .Name("lanzhou_statement_duration_seconds")
                           .Help("Time a listed statement took in its database")
                           .Register(*registry_);
    // A label listed twice gets one set of series, because AddStatement skips labels it already
    // has.
    for (const std::string& text : s.statements) AddStatement(text);
    up_family_ = &p::BuildGauge()
                      .Name("lanzhou_database_up")
                      .Help("1 while the database answers the server's periodic check")
                      .Register(*registry_);
    // Each configured database gets an up series at once, reading 0 until the first
    // SetDatabasesUp.
    for (const std::string& name : s.databases) {
      up_family_->Add({{"database", name}});
      up_shown_.insert(name);
    }
  }

  bool Serve(const MetricsSetup& s, std::string* error) {
    // Without a listen address nothing is served, http_ stays null and port() returns 0, but every
    // series is still kept.
    if (s.listen.empty()) return true;
    HttpListenerOptions o;
    o.listen = s.listen;
    o.max_connections_per_address = s.http_connections_per_address;
    o.request_timeout = s.http_request_timeout;
    std::string why;
    // The handler captures `this`, so it relies on http_ being destroyed before the members that
    // Page reads.
    http_ = HttpListener::Start(
        o, [this](std::string_view path) { return Page(path); }, &why);
    if (!http_) {
      *error = "cannot serve metrics: " + why;
      return false;
    }
    return true;
  }

  int port() const override { return http_ ? http_->port() : 0; }

  void SetSessionsOpen(std::size_t open) override {
    sessions_open_->Set(static_cast<double>(open));
  }
  void SessionRefused(SessionRefusal reason) override {
    session_refusals_[static_cast<size_t>(reason)]->Increment();
  }
  void CallRefused(Refusal reason) override {
    refusals_[static_cast<size_t>(reason)]->Increment();
    // A failed-lookup-limit refusal counts twice: under its reason in lanzhou_refusals_total and
    // in lanzhou_failed_lookup_limits_total.
    if (reason == Refusal::kFailedLookupLimit) failed_lookup_limits_->Increment();
  }
  void SetSessionLimits(int server, int per_address) override {
    limit_server_->Set(server);
    limit_address_->Set(per_address);
  }
  void StatementRan(const std::string& statement, StatementOutcome outcome, double seconds,
                    std::size_t result_bytes) override {
    result_bytes_->Increment(static_cast<double>(result_bytes));
    // Under the lock: a reload may remove the statement's series meanwhile.
    MutexLock lock(&statements_mu_);
    const auto it = statements_.find(statement);
    if (it == statements_.end()) return;  // no longer listed: its series went with it
    // The outcome indexes the children in kOutcomes order, the same order StatementOutcome
    // declares.
    it->second.outcomes[static_cast<size_t>(outcome)]->Increment();
    it->second.latency->Observe(seconds);
  }
  // Uses the same remove-then-set pattern as PoolSeries::Set. Names in `up` that are not shown yet
  // are added here, so a database that a reload added gets its series.
  void SetDatabasesUp(const std::map<std::string, bool>& up) override {
    MutexLock lock(&up_mu_);
    for (auto it = up_shown_.begin(); it != up_shown_.end();) {
      if (up.count(*it)) {
        ++it;
        continue;
      }
      up_family_->Remove(&up_family_->Add({{"database", *it}}));
      it = up_shown_.erase(it);
    }
    for (const auto& [database, answers] : up) {
      up_family_->Add({{"database", database}}).Set(answers ? 1 : 0);
      up_shown_.insert(database);
    }
  }
  // Atomics, because Page reads them on listener threads without taking a lock.
  void SetServing(bool serving) override { serving_ = serving; }
  void SetDraining(bool draining) override { draining_ = draining; }

  // Statements still listed keep their counts and histograms. The lock is released before the
  // adds, and AddStatement takes it again for each label. A new label that runs before its
  // AddStatement counts only in the result bytes.
  void SetStatements(const std::vector<std::string>& labels) override {
    const std::set<std::string> listed(labels.begin(), labels.end());
    {
      MutexLock lock(&statements_mu_);
      for (auto it = statements_.begin(); it != statements_.end();) {
        if (listed.count(it->first)) {
          ++it;
          continue;
        }
        for (Counter* c : it->second.outcomes) statements_family_->Remove(c);
        latency_family_->Remove(it->second.latency);
        it = statements_.erase(it);
      }
    }
    for (const std::string& label : labels) AddStatement(label);
  }

  void ReloadEnded(bool ok) override {
    reload_ok_->Set(ok ? 1 : 0);
    // A failed reload leaves the timestamp at the last success, so the two gauges together show
    // how long the failure has lasted.
    if (ok) reload_time_->Set(UnixSecondsNow());
  }

  void SetCertificateExpiry(std::int64_t not_after) override {
    expiry_->Set(static_cast<double>(not_after));
  }

  void SetLiveFigures(std::function<LiveFigures()> read) override {
    MutexLock lock(&live_mu_);
    // Taking live_mu_ makes the replacement wait for any scrape that is calling the old callback.
    read_live_ = std::move(read);
  }

 private:
  // GET /metrics: the registry in Prometheus' text format (prometheus-cpp's own exposer would
  // add series of its own that are not lanzhou_...); GET /healthz: 200 while the server
  // serves, 503 otherwise, with a word for people; GET /ready: the same, but 404 while the
  // server drains (a balancer keeps its open connections and sends it no new one).
  std::string Page(std::string_view path) {
    // Refresh runs first so the scrape-time gauges are current in this answer.
    if (path == "/metrics") {
      Refresh();
      return HttpAnswer("200 OK", "text/plain; version=0.0.4; charset=utf-8", "",
                        prometheus::TextSerializer().Serialize(registry_->Collect()));
    }
    // This check must come before the shared /healthz and /ready branch. Otherwise a draining
    // server would answer /ready with 200 while it still serves.
    if (path == "/ready" && draining_.load()) {
      return HttpAnswer("404 Not Found", "text/plain; charset=utf-8", "Cache-Control: no-store\r\n",
                        "draining\n");
    }
    if (path == "/healthz" || path == "/ready") {
      const bool serving = serving_.load();
      return HttpAnswer(serving ? "200 OK" : "503 Service Unavailable", "text/plain; charset=utf-8",
                        "Cache-Control: no-store\r\n", serving ? "serving\n" : "not serving\n");
    }
    return {};
  }

  // The series read at scrape time.
  void Refresh() {
    // The callback runs under live_mu_, so concurrent scrapes take turns, and the pools_ and
    // relay_ bookkeeping is changed by one scrape at a time. With no callback set, the budget,
    // pool and relay series keep the values they had.
    process_.Refresh();
    MutexLock lock(&live_mu_);
    if (!read_live_) return;
    const LiveFigures f = read_live_();
    budget_in_flight_->Set(static_cast<double>(f.result_bytes_in_flight));
    budget_limit_->Set(static_cast<double>(f.result_bytes_limit));
    budget_waiting_->Set(f.result_waiting);
    pools_.Set(f.pools);
    // The relay series exist only after the figures first carry relay data.
    if (f.relay) relay_.Set(*f.relay);
  }

  // The pointers refer to children the registry owns. They stay valid until SetStatements removes
  // them, under statements_mu_.
  struct PerStatement {
    std::array<Counter*, kOutcomes.size()> outcomes{};
    Histogram* latency = nullptr;
  };

  // Adds the series of a listed statement unless it has them.
  void AddStatement(const std::string& text) {
    MutexLock lock(&statements_mu_);
    if (statements_.count(text)) return;
    // The buckets run from 0.5 ms to 60 s; slower runs land only in the +Inf bucket.
    static const Histogram::BucketBoundaries kBuckets = {
        0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
    PerStatement per;
    for (size_t i = 0; i < kOutcomes.size(); ++i) {
      per.outcomes[i] = &statements_family_->Add({{"statement", text}, {"outcome", kOutcomes[i]}});
    }
    // One histogram per statement label, sharing the static bucket bounds.
    per.latency = &latency_family_->Add({{"statement", text}}, kBuckets);
    statements_.emplace(text, per);
  }

  // Series are owned by the registry and stay put until removed (statements_mu_ guards those
  // of the statements, which a reload removes).
  const std::shared_ptr<prometheus::Registry> registry_;
  // process_, pools_ and relay_ are declared after registry_, so they are constructed after it and
  // can register into it.
  ProcessSeries process_;
  PoolSeries pools_{registry_.get()};
  RelaySeries relay_{registry_.get()};
  Gauge* reload_ok_ = nullptr;
  Gauge* reload_time_ = nullptr;
  Gauge* expiry_ = nullptr;
  Gauge* budget_in_flight_ = nullptr;
  Gauge* budget_limit_ = nullptr;
  Gauge* budget_waiting_ = nullptr;
  Mutex live_mu_;
  std::function<LiveFigures()> read_live_ GUARDED_BY(live_mu_);
  Gauge* sessions_open_ = nullptr;
  std::array<Counter*, kSessionRefusals.size()> session_refusals_{};
  std::array<Counter*, kRefusals.size()> refusals_{};
  Counter* failed_lookup_limits_ = nullptr;
  Counter* result_bytes_ = nullptr;
  Gauge* limit_server_ = nullptr;
  Gauge* limit_address_ = nullptr;
  prometheus::Family<Counter>* statements_family_ = nullptr;
  prometheus::Family<Histogram>* latency_family_ = nullptr;
  prometheus::Family<Gauge>* up_family_ = nullptr;
  Mutex up_mu_;
  // Lets SetDatabasesUp find which database series to remove without scanning the registry.
  std::set<std::string> up_shown_ GUARDED_BY(up_mu_);  // the databases up_family_ has
  Mutex statements_mu_;
  std::map<std::string, PerStatement> statements_ GUARDED_BY(statements_mu_);  // by label
  std::atomic<bool> serving_{false};
  std::atomic<bool> draining_{false};
  std::unique_ptr<HttpListener> http_;  // after what its pages read: stops serving first
};

}  // namespace

std::unique_ptr<Metrics> Metrics::Create(const MetricsSetup& setup, std::string* error) {
  auto m = std::make_unique<PrometheusMetrics>(setup);
  if (!m->Serve(setup, error)) return nullptr;
  return m;
}

}  // namespace lanzhou::server
