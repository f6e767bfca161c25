// The C shim: each of the ten exports reads its arguments, drives the session state
// (session_state.h) and turns the outcome, or any C++ failure, into its C result.
#include "platform/client/client.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "platform/client/link.h"
#include "platform/client/notifier.h"
#include "platform/client/session_state.h"
#include "runtime/text.h"

namespace lanzhou::client {
namespace {

std::string Utf8(const char16_t* text) {
  return text ? lanzhou::WideToUtf8(std::u16string_view(text)) : std::string();
}

void AssignText(CLIENT_TEXT_OUT* out, const std::string& utf8) {
  if (!out || !out->assign) return;
  const std::u16string w = lanzhou::Utf8ToWide(utf8);
  out->assign(out->owner, w.c_str(), w.size());
}

void AssignBytes(CLIENT_BYTES_OUT* out, const std::string& bytes) {
  if (!out || !out->assign) return;
  out->assign(out->owner, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// Runs an export's body; any C++ failure becomes the export's failure value.
template <typename F>
auto Guard(F&& body, decltype(body()) failure) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    return failure;
  }
}

template <typename F>
void GuardVoid(F&& body) noexcept {
  try {
    body();
  } catch (...) {
  }
}

}  // namespace
}  // namespace lanzhou::client

using lanzhou::client::CallStatus;
using lanzhou::client::Event;
using lanzhou::client::Guard;
using lanzhou::client::GuardVoid;
using lanzhou::client::Link;
using lanzhou::client::SessionState;
using lanzhou::client::Utf8;

extern "C" {

CLIENT_EXPORT int32_t cshzjj(const char16_t* server_address, int32_t port,
                             int32_t deployment_integer, const char16_t* client_identity,
                             int32_t link_kind, const char16_t* tls_server_name,
                             int32_t protocol_version, int32_t idle_seconds,
                             int32_t connect_timeout_ms, int32_t heartbeat,
                             int32_t heartbeat_seconds, int32_t notifications) {
  return Guard(
      [&]() -> int32_t {
        lanzhou::client::LinkOptions o;
        o.host = Utf8(server_address);
        o.port = port;
        o.deployment_integer = deployment_integer;
        o.identity = Utf8(client_identity);
        o.tls_server_name = Utf8(tls_server_name);
        o.protocol_version = protocol_version;
        o.idle_seconds = std::max(0, idle_seconds);
        o.connect_timeout_ms =
            connect_timeout_ms > 0 ? connect_timeout_ms : CLIENT_DEFAULT_CONNECT_TIMEOUT_MS;
        if (link_kind != CLIENT_LINK_GRPC_TLS || o.host.empty() || port <= 0 || port > 65535) {
          SessionState::Get().Close();
          return 0;
        }
        return SessionState::Get().Open(
                   o, heartbeat == 1,
                   heartbeat_seconds > 0 ? heartbeat_seconds : CLIENT_DEFAULT_HEARTBEAT_SECONDS,
                   notifications != 0)
                   ? 1
                   : 0;
      },
      0);
}

CLIENT_EXPORT int32_t gjzjj(CLIENT_RECEIVER r1, CLIENT_RECEIVER r2, CLIENT_RECEIVER r3,
                            CLIENT_RECEIVER r4, CLIENT_RECEIVER r5, CLIENT_RECEIVER r6,
                            CLIENT_RECEIVER r7) {
  return Guard(
      [&]() -> int32_t {
        const CLIENT_RECEIVER receivers[7] = {r1, r2, r3, r4, r5, r6, r7};
        SessionState::Get().SetReceivers(receivers);
        return 1;
      },
      0);
}

CLIENT_EXPORT int32_t ljsjk(const char16_t* database, int32_t mode) {
  return Guard(
      [&]() -> int32_t {
        std::shared_ptr<Link> link = SessionState::Get().Session();
        if (!link) return 0;
        return link->OpenDatabase(Utf8(database), mode, link->options().connect_timeout_ms).ok ? 1
                                                                                               : 0;
      },
      0);
}

CLIENT_EXPORT int32_t qlj(const char16_t* database, int32_t mode, CLIENT_TEXT_OUT* out_text) {
  return Guard(
      [&]() -> int32_t {
        std::shared_ptr<Link> link = SessionState::Get().Session();
        if (!link) {
          lanzhou::client::AssignText(out_text, "no session");
          return 0;
        }
        int id = 0;
        const CallStatus st =
            link->TakeConnection(Utf8(database), mode, link->options().connect_timeout_ms, &id);
        lanzhou::client::AssignText(out_text, st.ok ? "" : st.message);
        if (!st.ok || id <= 0) return 0;
        SessionState::Get().notifier().Post(lanzhou::client::Notice(2, id, mode));
        return id;
      },
      0);
}

CLIENT_EXPORT int32_t zxsql(const char16_t* statement, const char16_t* database,
                            int32_t connection_id, int32_t mode, int32_t result_format,
                            CLIENT_BYTES_OUT* out_bytes, int32_t skip_records, int32_t max_records,
                            int32_t timeout_ms, const uint8_t* input, int32_t input_length,
                            const char16_t* text1, const char16_t* text2, const char16_t* text3,
                            CLIENT_TEXT_OUT* out_text_a, int32_t* out_integer,
                            CLIENT_TEXT_OUT* out_text_b) {
  return Guard(
      [&]() -> int32_t {
        std::string message;
        lanzhou::client::ExecuteResult result;
        bool ok = false;
        std::shared_ptr<Link> link = SessionState::Get().Session();
        if (!link) {
          message = "no session";
        } else if (input_length != 0) {
          message = "input bytes are not supported";
        } else {
          lanzhou::client::ExecuteArgs args;
          args.database = Utf8(database);
          args.connection_id = connection_id;
          args.statement = Utf8(statement);
          args.mode = mode;
          args.format = result_format;
          args.skip_records = std::max(0, skip_records);
          args.max_records = max_records < 0 ? int{CLIENT_ALL_RECORDS} : max_records;
          const CallStatus st = link->Execute(
              args, timeout_ms > 0 ? timeout_ms : CLIENT_DEFAULT_STATEMENT_TIMEOUT_MS, &result);
          ok = st.ok;
          message = st.message;
        }
        if (ok && !result.recordset.empty())
          lanzhou::client::AssignBytes(out_bytes, result.recordset);
        if (out_integer) *out_integer = ok ? result.record_count : 0;
        lanzhou::client::AssignText(out_text_a, ok ? "" : message);
        lanzhou::client::AssignText(out_text_b, ok ? result.shape : "");

        Event e;
        e.receiver = 1;
        e.kind = Event::Kind::kExecRecord;
        e.result = ok ? 1 : 0;
        e.recordset = std::move(result.recordset);
        e.connection_id = connection_id;
        e.database = database ? std::u16string(database) : std::u16string();
        e.mode = mode;
        e.message = lanzhou::Utf8ToWide(ok ? "" : message);
        SessionState::Get().notifier().Post(std::move(e));
        return ok ? 1 : 0;
      },
      0);
}

CLIENT_EXPORT int32_t sflj(const char16_t* database, int32_t connection_id, int32_t mode,
                           int32_t reserved, int32_t timeout_ms) {
  return Guard(
      [&]() -> int32_t {
        std::shared_ptr<Link> link = SessionState::Get().Session();
        if (!link) return 0;
        const int t = timeout_ms > 0 ? timeout_ms : link->options().connect_timeout_ms;
        const bool ok = link->ReleaseConnection(Utf8(database), connection_id, t).ok;
        SessionState::Get().notifier().Post(lanzhou::client::Notice(3, connection_id, ok ? 1 : 0));
        return ok ? 1 : 0;
      },
      0);
}

CLIENT_EXPORT int32_t fsxx(const uint8_t* message, int32_t size, int32_t kind,
                           const char16_t* topic, int32_t timeout_ms, CLIENT_BYTES_OUT* out_bytes,
                           CLIENT_TEXT_OUT* out_text) {
  return Guard(
      [&]() -> int32_t {
        std::shared_ptr<Link> link = SessionState::Get().Latest();
        if (!link) {
          lanzhou::client::AssignText(out_text, "no server known: cshzjj never succeeded");
          return 0;
        }
        if (size < 0 || size > CLIENT_MAX_MESSAGE_BYTES || (size > 0 && !message)) {
          lanzhou::client::AssignText(out_text, "bad message");
          return 0;
        }
        const std::string bytes(reinterpret_cast<const char*>(message), static_cast<size_t>(size));
        std::string reply, text;
        const CallStatus st = link->SendMessage(
            bytes, kind, Utf8(topic),
            timeout_ms > 0 ? timeout_ms : CLIENT_DEFAULT_MESSAGE_TIMEOUT_MS, &reply, &text);
        if (!st.ok) {
          lanzhou::client::AssignText(out_text, st.message);
          return 0;
        }
        lanzhou::client::AssignBytes(out_bytes, reply);
        lanzhou::client::AssignText(out_text, text);
        Event e;
        e.receiver = 6;
        e.kind = Event::Kind::kArrival;
        e.id = SessionState::Get().NextMessageNumber();
        e.bytes = reply;
        e.message_kind = kind;
        SessionState::Get().notifier().Post(std::move(e));
        return 1;
      },
      0);
}

CLIENT_EXPORT void gbzjj(void) {
  GuardVoid([] { SessionState::Get().Close(); });
}

CLIENT_EXPORT void qxgjzjj(void) {
  GuardVoid([] { SessionState::Get().ClearReceivers(); });
}

CLIENT_EXPORT void qxgjwjcs(void) {}

}  // extern "C"
