// Server TLS credentials whose certificate and key can be replaced while the server runs.
// Every new connection's handshake asks for the current pair, so a replacement is used from
// the next connection on; connections already open keep the pair they were made with.
#pragma once

#include <grpcpp/security/server_credentials.h>

#include <memory>

#include "runtime/mutex.h"
#include "server/tls_key_pair.h"

namespace lanzhou::server {

class ReloadableKeyPair {
 public:
  explicit ReloadableKeyPair(PemKeyPair initial);
  ReloadableKeyPair(const ReloadableKeyPair&) = delete;
  ReloadableKeyPair& operator=(const ReloadableKeyPair&) = delete;

  // The credentials to listen with. This object must outlive the server that uses them.
  std::shared_ptr<grpc::ServerCredentials> Credentials();

  // Makes `next` the pair of new connections. Any thread.
  void Replace(PemKeyPair next);

 private:
  // gRPC's certificate fetch, called at the start and before every handshake.
  static grpc_ssl_certificate_config_reload_status Fetch(
      void* self, grpc_ssl_server_certificate_config** config);

  Mutex mu_;
  PemKeyPair current_ GUARDED_BY(mu_);
  bool changed_ GUARDED_BY(mu_) = true;  // not yet handed to gRPC
};

}  // namespace lanzhou::server
