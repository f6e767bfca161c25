// Server TLS credentials whose certificate and key can be replaced while the server runs.
// Every new connection's handshake asks for the current pair, so a replacement is used from
// the next connection on; connections already open keep the pair they were made with.
//
// The one place the server goes below gRPC's public C++ API. gRPC 1.51 has no certificate
// provider that a program can hand a new pair in memory: its TLS credentials take a
// grpc::experimental certificate provider, of which 1.51 has only a fixed one and one that
// reads files, every second at the earliest, whatever is in them then (not the pair a
// reload checked), and a provider of one's own needs gRPC's core internals. So these
// credentials are the core's certificate-fetching SSL credentials (public C API), added to
// the port through grpc::ServerCredentials' private virtual AddPortToServer. A reload that
// renews the certificate is served to the next connection at once
// (ProgramTest.SighupServesARenewedCertificateAndConfigurationToNewConnections pins it, and
// AFailedReloadKeepsTheRunningConfigurationAndSaysWhy that a bad pair is never served).
// With a gRPC that has an in-memory certificate provider, this file becomes that provider.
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
