// Server TLS credentials whose certificate and key can be replaced while the server runs.
// Every new connection's handshake asks for the current pair, so a replacement is used from
// the next connection on; connections already open keep the pair they were made with.
#pragma once

#include <grpcpp/security/server_credentials.h>

#include <cstdint>
#include <list>
#include <memory>

#include "runtime/mutex.h"
#include "server/tls_key_pair.h"

namespace lanzhou::server {

class ReloadableKeyPair {
 public:
  explicit ReloadableKeyPair(PemKeyPair initial);
  ReloadableKeyPair(const ReloadableKeyPair&) = delete;
  ReloadableKeyPair& operator=(const ReloadableKeyPair&) = delete;

  // The credentials to listen with, one call for each port. This object must outlive the
  // server that uses them.
  std::shared_ptr<grpc::ServerCredentials> Credentials();

  // Makes `next` the pair of new connections. Any thread.
  void Replace(PemKeyPair next);

 private:
  // What one port's credentials were handed last.
  struct Fetcher {
    ReloadableKeyPair* pair;
    std::uint64_t seen;  // the generation handed over; 0: none yet
  };

  // gRPC's certificate fetch for one port (`fetcher`), called at the start and before every
  // handshake.
  static grpc_ssl_certificate_config_reload_status Fetch(
      void* fetcher, grpc_ssl_server_certificate_config** config);

  Mutex mu_;
  PemKeyPair current_ GUARDED_BY(mu_);
  std::uint64_t generation_ GUARDED_BY(mu_) = 1;  // counts replacements
  std::list<Fetcher> fetchers_ GUARDED_BY(mu_);   // stay put: gRPC holds their addresses
};

}  // namespace lanzhou::server
