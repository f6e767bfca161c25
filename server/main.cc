// lanzhou-middleware: the middleware server, and the command that seeds its demo database.
#include <absl/synchronization/mutex.h>
#include <signal.h>

#include <spdlog/spdlog.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "server/config.h"
#include "server/config_check.h"
#include "server/drain.h"
#include "server/listen_address.h"
#include "server/logging.h"
#include "server/middleware_server.h"
#include "server/reload_request.h"
#include "server/seed.h"
#include "server/service_notify.h"
#include "server/version.h"

#if defined(__SANITIZE_THREAD__)
#include "runtime/tsan_suppressions.h"

// Race-checker builds only (runtime/tsan_suppressions.h says why).
extern "C" const char* __tsan_default_suppressions() { return LANZHOU_TSAN_GRPC_RACES; }
#endif

namespace {

using lanzhou::server::ServerConfig;

// --- What the service tells its supervisor ------------------------------------------------
// The places where the server's state changes, told to systemd when it runs the server as a
// Type=notify service. Each is called on the thread that makes the change.

// The server listens on `port` and takes calls.
void ServingStarted(int port) {
  lanzhou::server::NotifyReady("listening on port " + std::to_string(port));
}
// A reload (SIGHUP) begins.
void ReloadStarting() { lanzhou::server::NotifyReloading(); }
// The reload ended; `ok` false: the running configuration stays.
void ReloadFinished(bool ok) {
  lanzhou::server::NotifyReady(ok ? "configuration reloaded"
                                  : "reload failed; the running configuration stays");
}
// The server stops taking calls and is about to exit.
void StoppingStarted() { lanzhou::server::NotifyStopping(); }

// --- Signals ---------------------------------------------------------------------------

enum class SignalAction { kStop, kReload, kIgnore };

struct HandledSignal {
  int number;
  const char* name;
  SignalAction action;
};

// Every signal an operator sends by habit: none ends the server without a log line.
constexpr HandledSignal kSignals[] = {
    {SIGTERM, "SIGTERM", SignalAction::kStop},   {SIGINT, "SIGINT", SignalAction::kStop},
    {SIGQUIT, "SIGQUIT", SignalAction::kStop},   {SIGHUP, "SIGHUP", SignalAction::kReload},
    {SIGUSR1, "SIGUSR1", SignalAction::kIgnore}, {SIGUSR2, "SIGUSR2", SignalAction::kIgnore},
    {SIGALRM, "SIGALRM", SignalAction::kIgnore},
};

sigset_t HandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const HandledSignal& h : kSignals) sigaddset(&set, h.number);
  return set;
}

const HandledSignal& Handled(int number) {
  for (const HandledSignal& h : kSignals) {
    if (h.number == number) return h;
  }
  return kSignals[0];
}

// --- Configuration -----------------------------------------------------------------------

// The configuration file and the command line's overrides of it; read at start and again
// at every reload.
struct ConfigSource {
  std::string path;
  std::string listen, certificate, private_key, sqlite_path;

  bool Load(ServerConfig* config, std::string* error) const {
    if (!lanzhou::server::LoadConfig(path, config, error)) return false;
    if (!listen.empty()) {
      if (!lanzhou::server::CheckListenAddress(listen, error)) {
        *error = "--listen " + *error;
        return false;
      }
      config->listen = listen;
    }
    if (!certificate.empty()) config->certificate = certificate;
    if (!private_key.empty()) config->private_key = private_key;
    if (!sqlite_path.empty()) {
      for (auto& [name, db] : config->databases) {
        if (db.backend == "sqlite") db.path = sqlite_path;
      }
    }
    return true;
  }
};

// Logs a list of mistakes one a line, so that each is a log entry of its own.
void LogLines(const std::string& first, const std::string& lines) {
  spdlog::error("{}", first);
  size_t at = 0;
  while (at <= lines.size()) {
    const size_t end = std::min(lines.find('\n', at), lines.size());
    spdlog::error("  {}", lines.substr(at, end - at));
    at = end + 1;
  }
}

// What the server would need at start, short of listening: the file, the certificate and its
// key, and each database opened and its listed queries prepared (with `offline`, the SQLite
// files opened and the MariaDB password sources read).
bool CheckConfig(const ConfigSource& source, bool offline, std::string* error) {
  ServerConfig config;
  if (!source.Load(&config, error)) return false;
  *error = lanzhou::server::CheckConfig(config, offline);
  return error->empty();
}

// The reload's line; it names the changed settings that only the next start applies.
void LogReloaded(const std::string& path, const ServerConfig& started, const ServerConfig& next) {
  const std::vector<std::string> pending =
      lanzhou::server::ChangedSettingsAppliedAtStart(started, next);
  if (pending.empty()) {
    spdlog::info("reloaded {}", path);
    return;
  }
  spdlog::warn("reloaded {}; {} {} effect at the next start", path, fmt::join(pending, ", "),
               pending.size() == 1 ? "takes" : "take");
}

bool WritePortFile(const std::string& path, int port) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp);
    out << port << "\n";
    if (!out) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

int Serve(const ConfigSource& source, ServerConfig config, const std::string& port_file) {
  lanzhou::server::SetLogLevel(config.log_level);
  // The handled signals are taken by one thread with sigwait; every other thread, gRPC's
  // included, inherits them blocked.
  const sigset_t handled = HandledSignals();
  pthread_sigmask(SIG_BLOCK, &handled, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // gRPC's mutexes are Abseil's, which this system's Abseil builds with its deadlock check:
  // a graph of lock order updated at every lock, about a twentieth of a call's instructions.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);

  std::string error;
  std::unique_ptr<lanzhou::server::MiddlewareServer> server =
      lanzhou::server::MiddlewareServer::Start(config, &error);
  if (!server) {
    spdlog::error("cannot start: {}", error);
    return 1;
  }
  spdlog::info("lanzhou-middleware {} listening on port {} (deployment {})",
               lanzhou::server::kServerVersion, server->port(), config.deployment_integer);
  if (!port_file.empty() && !WritePortFile(port_file, server->port())) {
    spdlog::error("cannot write the port file {}", port_file);
    server->Shutdown(0);
    server->Wait();
    return 1;
  }
  ServingStarted(server->port());
  // What a restart-only setting stays at until the next start.
  const ServerConfig started = config;
  std::thread signals([&] {
    for (;;) {
      siginfo_t info{};
      if (sigwaitinfo(&handled, &info) < 0) continue;
      const HandledSignal& sig = Handled(info.si_signo);
      if (sig.action == SignalAction::kIgnore) {
        spdlog::warn("{} ignored (SIGHUP reloads the configuration, SIGTERM stops)", sig.name);
      } else if (sig.action == SignalAction::kReload) {
        spdlog::info("{}: reloading {}", sig.name, source.path);
        ReloadStarting();
        ServerConfig next;
        std::string why;
        const bool ok = source.Load(&next, &why) && server->Reload(next, &why);
        server->ReloadEnded(ok);
        if (ok) {
          config = next;
          lanzhou::server::SetLogLevel(config.log_level);
          LogReloaded(source.path, started, next);
        } else {
          LogLines("reload failed; the running configuration stays:", why);
        }
        ReloadFinished(ok);
        lanzhou::server::AnswerReload(info, ok);
      } else {
        if (lanzhou::server::IsDrainRequest(info)) {
          spdlog::info("{}: draining before stopping (at most {} s)", sig.name,
                       config.drain_seconds);
          lanzhou::server::RunDrain(server.get(),
                                    {std::chrono::seconds(config.drain_notice_seconds),
                                     std::chrono::seconds(config.drain_seconds)});
        }
        spdlog::info("{}: stopping; calls in flight get {} s", sig.name,
                     config.shutdown_grace_seconds);
        StoppingStarted();
        server->Shutdown(config.shutdown_grace_seconds);
        return;
      }
    }
  });
  server->Wait();
  signals.join();
  server.reset();
  spdlog::info("stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  lanzhou::server::StartLogging();

  CLI::App app{
      "lanzhou-middleware: the middleware server (gRPC over TLS) in front of SQLite or "
      "MariaDB/MySQL"};
  app.set_version_flag("--version",
                       std::string("lanzhou-middleware ") + lanzhou::server::kServerVersion);
  ConfigSource source;
  std::string port_file, check_path;
  app.add_option("--config", source.path, "TOML configuration file")->check(CLI::ExistingFile);
  app.add_option("--listen", source.listen, "Address and port to listen on, overriding the file");
  app.add_option("--certificate", source.certificate, "PEM certificate chain, overriding the file");
  app.add_option("--private-key", source.private_key, "PEM private key, overriding the file");
  app.add_option("--sqlite", source.sqlite_path,
                 "SQLite file for every sqlite database of the file, overriding it");
  app.add_option("--port-file", port_file,
                 "Write the port listened on to this file once the server is ready");
  pid_t reload_pid = 0;
  CLI::Option* reload =
      app.add_option("--reload", reload_pid,
                     "Ask the running server with this process id to reload its configuration "
                     "(SIGHUP) and wait for the outcome: exit 0 when the new configuration took, "
                     "1 when the server keeps its running one (its log says why) or did not "
                     "answer");
  pid_t drain_pid = 0;
  CLI::Option* drain = app.add_option(
      "--drain", drain_pid,
      "Ask the running server with this process id to drain and stop (/healthz answers 503, "
      "its sessions move to the other replicas behind the balancer, then it stops as on "
      "SIGTERM) and wait until it has ended: exit 0 when it did");
  bool offline = false;
  CLI::Option* check =
      app.add_option("--check-config", check_path,
                     "Check this configuration file without starting: the certificate and key it "
                     "names, and each database connected to as the start does (TLS verified) "
                     "with each listed query prepared on it; exit 0 when good, 1 saying what is "
                     "wrong");
  app.add_flag("--offline", offline,
               "With --check-config: connect to no MariaDB server (for a build machine); "
               "their password sources are read, SQLite files opened")
      ->needs(check);

  // Options of the program stay valid after the subcommand: "seed --config FILE".
  app.fallthrough();
  CLI::App* seed = app.add_subcommand("seed", "Create the demo schema and seed the demo codes");
  std::string seed_sqlite, seed_database = "qvxf";
  bool force = false;
  seed->add_option("--sqlite", seed_sqlite, "Write a fresh SQLite file here");
  seed->add_option("--database", seed_database,
                   "With --config: the configured database to seed (default qvxf)");
  seed->add_flag("--force", force,
                 "Replace a database that already has data (the default refuses and changes "
                 "nothing)");

  CLI11_PARSE(app, argc, argv);

  std::string error;
  if (*reload) {
    // Within systemd's own time for a reload (90 s unless the unit says otherwise).
    const lanzhou::server::ReloadOutcome outcome =
        lanzhou::server::RequestReload(reload_pid, std::chrono::seconds(80), &error);
    std::fprintf(stderr, "%s\n", error.c_str());
    return outcome == lanzhou::server::ReloadOutcome::kReloaded ? 0 : 1;
  }
  if (*drain) {
    // Within the unit's TimeoutStopSec.
    const bool ended = lanzhou::server::RequestDrain(drain_pid, std::chrono::seconds(3600), &error);
    std::fprintf(stderr, "%s\n", error.c_str());
    return ended ? 0 : 1;
  }
  if (!check_path.empty()) {
    source.path = check_path;
    if (!CheckConfig(source, offline, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    std::printf("%s: the configuration is good%s\n", check_path.c_str(),
                offline ? " (offline: no MariaDB server was connected to)" : "");
    return 0;
  }

  const auto existing =
      force ? lanzhou::server::Existing::kReplace : lanzhou::server::Existing::kRefuse;
  if (*seed) {
    if (!seed_sqlite.empty()) {
      if (!lanzhou::server::SeedSqlite(seed_sqlite, existing, &error)) {
        spdlog::error("seed: {}", error);
        return 1;
      }
      spdlog::info("seeded {}", seed_sqlite);
      return 0;
    }
    ServerConfig config;
    if (source.path.empty()) {
      spdlog::error("seed needs --sqlite FILE, or --config FILE with a database to seed");
      return 2;
    }
    if (!lanzhou::server::LoadConfig(source.path, &config, &error)) {
      spdlog::error("{}", error);
      return 2;
    }
    auto it = config.databases.find(seed_database);
    if (it == config.databases.end()) {
      spdlog::error("seed: no database {} in {}", seed_database, source.path);
      return 2;
    }
    const bool ok = it->second.backend == "sqlite"
                        ? lanzhou::server::SeedSqlite(
                              source.sqlite_path.empty() ? it->second.path : source.sqlite_path,
                              existing, &error)
                        : lanzhou::server::SeedMariadb(it->second, existing, &error);
    if (!ok) {
      spdlog::error("seed: {}", error);
      return 1;
    }
    spdlog::info("seeded database {}", seed_database);
    return 0;
  }

  if (source.path.empty()) {
    spdlog::error("--config FILE is required (see lanzhou-middleware.example.toml)");
    return 2;
  }
  ServerConfig config;
  if (!source.Load(&config, &error)) {
    LogLines("the configuration is refused:", error);
    return 2;
  }
  return Serve(source, std::move(config), port_file);
}
