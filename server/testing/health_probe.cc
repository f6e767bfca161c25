#include "server/testing/health_probe.h"

#include <grpcpp/grpcpp.h>

#include <chrono>

#include "proto/health.grpc.pb.h"
#include "server/testing/test_pki.h"
#include "testing/files.h"

namespace lanzhou::testing {

namespace health = ::grpc::health::v1;

health::HealthCheckResponse::ServingStatus Health(int port, const std::string& service) {
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = ReadFileText(DemoCaBundle());
  grpc::ChannelArguments args;
  // A subchannel pool local to this channel, so each probe makes its own connection instead of
  // reusing one held by another channel in the process.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto stub = health::Health::NewStub(grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                                                grpc::SslCredentials(ssl), args));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  health::HealthCheckRequest req;
  req.set_service(service);
  health::HealthCheckResponse reply;
  const grpc::Status st = stub->Check(&ctx, req, &reply);
  // A failed call of any kind, including the 10 s deadline passing, reads as UNKNOWN and not as an
  // error.
  return st.ok() ? reply.status() : health::HealthCheckResponse::UNKNOWN;
}

}  // namespace lanzhou::testing
