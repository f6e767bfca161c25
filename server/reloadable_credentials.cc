#include "server/reloadable_credentials.h"

#include <grpc/grpc.h>
#include <grpc/grpc_security.h>

namespace lanzhou::server {
namespace {

// grpc::ServerCredentials over core credentials that fetch their certificate per handshake
// (gRPC's C++ layer has no public form of them).
class FetchingCredentials final : public grpc::ServerCredentials {
 public:
  explicit FetchingCredentials(grpc_server_credentials* core) : core_(core) {}
  ~FetchingCredentials() override { grpc_server_credentials_release(core_); }

  void SetAuthMetadataProcessor(const std::shared_ptr<grpc::AuthMetadataProcessor>&) override {}

 private:
  int AddPortToServer(const std::string& addr, grpc_server* server) override {
    return grpc_server_add_http2_port(server, addr.c_str(), core_);
  }

  grpc_server_credentials* const core_;
};

}  // namespace

ReloadableKeyPair::ReloadableKeyPair(PemKeyPair initial) : current_(std::move(initial)) {}

std::shared_ptr<grpc::ServerCredentials> ReloadableKeyPair::Credentials() {
  Fetcher* fetcher = nullptr;
  {
    MutexLock lock(&mu_);
    fetcher = &fetchers_.emplace_back(Fetcher{this, 0});
  }
  grpc_ssl_server_credentials_options* options =
      grpc_ssl_server_credentials_create_options_using_config_fetcher(
          GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE, &ReloadableKeyPair::Fetch, fetcher);
  // The credentials take the options.
  return std::make_shared<FetchingCredentials>(
      grpc_ssl_server_credentials_create_with_options(options));
}

void ReloadableKeyPair::Replace(PemKeyPair next) {
  MutexLock lock(&mu_);
  current_ = std::move(next);
  ++generation_;
}

grpc_ssl_certificate_config_reload_status ReloadableKeyPair::Fetch(
    void* fetcher, grpc_ssl_server_certificate_config** config) {
  auto* f = static_cast<Fetcher*>(fetcher);
  ReloadableKeyPair* pair = f->pair;
  MutexLock lock(&pair->mu_);
  if (f->seen == pair->generation_) return GRPC_SSL_CERTIFICATE_CONFIG_RELOAD_UNCHANGED;
  const grpc_ssl_pem_key_cert_pair pem{pair->current_.private_key.c_str(),
                                       pair->current_.certificate_chain.c_str()};
  // gRPC copies the texts and owns the config it is handed. It insists on root certificates,
  // which only verify client certificates; none are asked for, so the chain stands in.
  *config =
      grpc_ssl_server_certificate_config_create(pair->current_.certificate_chain.c_str(), &pem, 1);
  f->seen = pair->generation_;
  return GRPC_SSL_CERTIFICATE_CONFIG_RELOAD_NEW;
}

}  // namespace lanzhou::server
