// lanzhou-middleware: the middleware server, and the command that seeds its demo database.
#include <signal.h>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <CLI/CLI.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "server/config.h"
#include "server/middleware_server.h"
#include "server/seed.h"
#include "server/service_notify.h"
#include "server/version.h"

namespace {

using lanzhou::server::ServerConfig;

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

int Serve(ServerConfig config, const std::string& port_file) {
  // SIGTERM and SIGINT are taken by one thread with sigwait; every other thread, gRPC's
  // included, inherits the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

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
  lanzhou::server::NotifyReady("listening on port " + std::to_string(server->port()));
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    lanzhou::server::NotifyStopping();
    spdlog::info("signal {}: stopping; calls in flight get {} s", sig,
                 config.shutdown_grace_seconds);
    server->Shutdown(config.shutdown_grace_seconds);
  });
  server->Wait();
  stopper.join();
  server.reset();
  spdlog::info("stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_default_logger(spdlog::stderr_logger_mt("lanzhou-middleware"));
  spdlog::set_pattern("%Y-%m-%d %H:%M:%S.%e %l %v");

  CLI::App app{
      "lanzhou-middleware: the middleware server (gRPC over TLS) in front of SQLite or "
      "MariaDB/MySQL"};
  app.set_version_flag("--version",
                       std::string("lanzhou-middleware ") + lanzhou::server::kServerVersion);
  std::string config_path, listen, certificate, private_key, sqlite_path, port_file;
  app.add_option("--config", config_path, "TOML configuration file")->check(CLI::ExistingFile);
  app.add_option("--listen", listen, "Address and port to listen on, overriding the file");
  app.add_option("--certificate", certificate, "PEM certificate chain, overriding the file");
  app.add_option("--private-key", private_key, "PEM private key, overriding the file");
  app.add_option("--sqlite", sqlite_path,
                 "SQLite file for every sqlite database of the file, overriding it");
  app.add_option("--port-file", port_file,
                 "Write the port listened on to this file once the server is ready");

  // Options of the program stay valid after the subcommand: "seed --config FILE".
  app.fallthrough();
  CLI::App* seed = app.add_subcommand("seed", "Create the demo schema and seed the demo codes");
  std::string seed_sqlite, seed_database = "qvxf";
  seed->add_option("--sqlite", seed_sqlite, "Write a fresh SQLite file here");
  seed->add_option("--database", seed_database,
                   "With --config: the configured database to seed (default qvxf)");

  CLI11_PARSE(app, argc, argv);

  std::string error;
  if (*seed) {
    if (!seed_sqlite.empty()) {
      if (!lanzhou::server::SeedSqlite(seed_sqlite, &error)) {
        spdlog::error("seed: {}", error);
        return 1;
      }
      spdlog::info("seeded {}", seed_sqlite);
      return 0;
    }
    ServerConfig config;
    if (config_path.empty()) {
      spdlog::error("seed needs --sqlite FILE, or --config FILE with a database to seed");
      return 2;
    }
    if (!lanzhou::server::LoadConfig(config_path, &config, &error)) {
      spdlog::error("{}", error);
      return 2;
    }
    auto it = config.databases.find(seed_database);
    if (it == config.databases.end()) {
      spdlog::error("seed: no database {} in {}", seed_database, config_path);
      return 2;
    }
    const bool ok = it->second.backend == "sqlite"
                        ? lanzhou::server::SeedSqlite(
                              sqlite_path.empty() ? it->second.path : sqlite_path, &error)
                        : lanzhou::server::SeedMariadb(it->second, &error);
    if (!ok) {
      spdlog::error("seed: {}", error);
      return 1;
    }
    spdlog::info("seeded database {}", seed_database);
    return 0;
  }

  if (config_path.empty()) {
    spdlog::error("--config FILE is required (see lanzhou-middleware.example.toml)");
    return 2;
  }
  ServerConfig config;
  if (!lanzhou::server::LoadConfig(config_path, &config, &error)) {
    spdlog::error("{}", error);
    return 2;
  }
  if (!listen.empty()) config.listen = listen;
  if (!certificate.empty()) config.certificate = certificate;
  if (!private_key.empty()) config.private_key = private_key;
  if (!sqlite_path.empty()) {
    for (auto& [name, db] : config.databases) {
      if (db.backend == "sqlite") db.path = sqlite_path;
    }
  }
  return Serve(std::move(config), port_file);
}
