// One session with the middleware server over its own TLS channel. The exports of
// client.cc drive one Link at a time; the benchmark drives many. gRPC stays inside link.cc.
//
// Thread safety: every method may be called from any thread at once. Close() cancels the
// calls in flight and makes later session calls fail at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/client/client.h"

namespace lanzhou::client {

struct CallStatus {
  bool ok = true;
  int code = 0;         // gRPC status code; 0 when ok
  std::string message;  // why it failed
  // The connection the session lives on is gone (the server or its balancer closed it): the
  // session can only go on as a new one, opened afresh.
  bool connection_lost = false;
  // The call was never run: it was not sent, or the server refused it before running it and
  // said so (a draining server). Running it again elsewhere cannot run it twice.
  bool not_run = false;

  static CallStatus Ok() { return {}; }
  static CallStatus Error(int code, std::string message) {
    return {false, code, std::move(message)};
  }
};

struct LinkOptions {
  std::string host;
  int port = 0;
  std::string tls_server_name;    // empty: host
  std::string root_certificates;  // PEM; empty: gRPC's default roots
  std::int32_t deployment_integer = 0;
  std::string identity;  // UTF-8
  int protocol_version = CLIENT_PROTOCOL_VERSION;
  int idle_seconds = 0;
  int connect_timeout_ms = CLIENT_DEFAULT_CONNECT_TIMEOUT_MS;
  // Open keeps connecting until the connect time-out instead of failing at the first refusal
  // (a balancer may first lead a new connection to a server that just went away).
  bool connect_until_deadline = false;
};

struct ExecuteArgs {
  std::string database;
  int connection_id = 0;
  std::string statement;  // UTF-8
  int mode = CLIENT_STATEMENT_QUERY;
  int format = CLIENT_RESULT_ADO_XML;
  int skip_records = 0;
  int max_records = CLIENT_ALL_RECORDS;
};

struct ExecuteResult {
  std::string recordset;
  int record_count = 0;
  std::string shape;
};

// The PEM roots of the system store: $SSL_CERT_FILE, else OpenSSL's default file. Empty
// when none can be read.
std::string SystemRootCertificates();

// Reads a PEM file; empty when it cannot be read.
std::string ReadPemFile(const std::string& path);

// The session lives on the one connection it was opened on: a session call made after that
// connection was lost fails at once (connection_lost, not_run) instead of reaching whatever
// server a new connection to the same address would lead to.
class Link {
 public:
  // Connects (the TLS handshake within the connect time-out) and opens a session within
  // the same time-out. Returns null and sets `status` on failure.
  static std::shared_ptr<Link> Open(const LinkOptions& options, CallStatus* status);

  virtual ~Link() = default;

  virtual CallStatus OpenDatabase(const std::string& database, int mode, int timeout_ms) = 0;
  virtual CallStatus TakeConnection(const std::string& database, int mode, int timeout_ms,
                                    int* id) = 0;
  virtual CallStatus ReleaseConnection(const std::string& database, int id, int timeout_ms) = 0;
  virtual CallStatus Execute(const ExecuteArgs& args, int timeout_ms, ExecuteResult* result) = 0;
  virtual CallStatus Heartbeat(int timeout_ms, std::int64_t* server_time_ms,
                               std::vector<std::string>* notices) = 0;
  // Within the session while it is open, else with the deployment integer and identity.
  virtual CallStatus SendMessage(const std::string& message, int kind, const std::string& topic,
                                 int timeout_ms, std::string* reply, std::string* text) = 0;

  // Cancels the calls in flight and closes the session on the server within `timeout_ms`
  // (0 or less: without a word to the server, for a connection already lost). Later session
  // calls fail at once; SendMessage still works. Idempotent.
  virtual void Close(int timeout_ms) = 0;

  virtual const LinkOptions& options() const = 0;

  // The idle limit the server granted the session, in seconds; 0 when unknown.
  virtual int idle_seconds() const { return 0; }
};

}  // namespace lanzhou::client
