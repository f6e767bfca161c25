// Asks a running middleware server over TLS (trusting the demo CA) for the standard gRPC
// health status of a service; "" is the server as a whole. Each call dials a channel of its
// own and waits at most 10 s. Links gRPC, unlike the rest of this folder.
#pragma once

#include <string>

#include "proto/health.pb.h"

namespace lanzhou::testing {

// UNKNOWN when the call fails.
::grpc::health::v1::HealthCheckResponse::ServingStatus Health(int port, const std::string& service);

}  // namespace lanzhou::testing
