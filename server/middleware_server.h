// The middleware server: the gRPC service of proto/middleware.proto over TLS, in front of
// the configured databases. This header keeps gRPC out of its includers.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "server/config.h"
#include "server/drain.h"

namespace lanzhou::server {

class MiddlewareServer {
 public:
  // Opens the databases, builds the allowlist and starts listening. Returns null and says
  // why in `error` when any of that fails.
  static std::unique_ptr<MiddlewareServer> Start(const ServerConfig& config, std::string* error);

  virtual ~MiddlewareServer() = default;

  // The port it listens on (the one chosen when the configuration said 0).
  virtual int port() const = 0;

  // Takes a changed configuration while serving: the certificate and key (for connections
  // made from now on), the allowlist, the limits and the databases (SQLite files are opened
  // afresh). Nothing changes unless every part is good; otherwise false, and `error` says
  // why. The listening address stays the one started with. Calls in flight finish with the
  // configuration they started with. One caller at a time.
  virtual bool Reload(const ServerConfig& config, std::string* error) = 0;
  // A reload ended, its configuration read and taken (`ok`) or not: metrics show it.
  virtual void ReloadEnded(bool ok) = 0;

  // Stops taking calls; calls in flight get `grace_seconds` to finish, then are cancelled.
  // Safe to call from any thread, more than once.
  virtual void Shutdown(int grace_seconds) = 0;

  // The drain's steps (server/drain.h): calls see `phase` from now on; /healthz answers
  // 503 from the notice on.
  virtual void SetDrainPhase(DrainPhase phase) = 0;
  virtual std::size_t SessionsOpen() const = 0;
  // Closes every session that made no call since `since`; returns how many.
  virtual std::size_t CloseSessionsUnusedSince(std::chrono::steady_clock::time_point since) = 0;

  // Blocks until Shutdown has finished.
  virtual void Wait() = 0;
};

}  // namespace lanzhou::server
