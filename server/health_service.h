// The standard health service (grpc.health.v1) of the middleware server, by gRPC's callback
// API like the middleware service: a server whose services are of both kinds (synchronous and
// callback) polls on two sets of threads and hands calls from one to the other. Check is
// answered on the thread that read it; each Watch holds a thread of this service's own.
// This header keeps gRPC out of its includers.
//
// Thread safety: every method may be called from any thread at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace grpc {
class Service;
}

namespace lanzhou::server {

class HealthService {
 public:
  // The client's address for a call's peer text (gRPC's "ipv4:127.0.0.1:5000").
  using PeerAddress = std::function<std::string(const std::string& peer)>;

  // Knows the service "" (the server as a whole) and each of `services`; all start as
  // NOT_SERVING. Watches, which each hold a thread, are bounded in all and per client
  // address, as `peer_address` tells it.
  HealthService(const std::vector<std::string>& services, PeerAddress peer_address);
  ~HealthService();
  HealthService(const HealthService&) = delete;
  HealthService& operator=(const HealthService&) = delete;

  // What to register with the server builder; owned by this object, which must outlive
  // the server.
  grpc::Service* service();

  // Sets every known service to SERVING or NOT_SERVING. Ignored after Shutdown().
  void SetServing(bool serving);

  // NOT_SERVING for good, and every Watch call ends, so that the server can stop.
  void Shutdown();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lanzhou::server
