/*
 * Starts a library session: the CA bundle goes into the library's environment variable first, then
 * cshzjj gets the caller's address, port, deployment integer and identity, followed by the fixed
 * link arguments.
 */
#include "middleware/library_start.h"

#include <stdlib.h>

#include "middleware/client_binding.h"
#include "middleware/library_arguments.h"

namespace lanzhou::middleware {

void HandCaBundleToLibrary(const std::string& ca_bundle) {
  const char* const now = ::getenv(CLIENT_CA_BUNDLE_VARIABLE);
  // An equal value leaves the environment alone, so repeated calls with one bundle write it at
  // most once.
  if (now != nullptr && ca_bundle == now) return;
  ::setenv(CLIENT_CA_BUNDLE_VARIABLE, ca_bundle.c_str(), 1);
}

std::int32_t InitialiseClientLibrary(const CWString& address, std::int32_t port,
                                     std::int32_t deployment_integer, const CWString& identity,
                                     const std::string& ca_bundle) {
  const auto& client = Client();
  if (client.cshzjj == nullptr) return 0;
  HandCaBundleToLibrary(ca_bundle);
  return client.cshzjj(address.c_str(), port, deployment_integer, identity.c_str(), kLinkKind,
                       kTlsServerName, kProtocolVersion, kIdleSeconds, kConnectTimeoutMs,
                       kHeartbeat, kHeartbeatSeconds, kNotifications);
}

}  // namespace lanzhou::middleware
