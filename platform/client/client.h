// libCLIENT: the middleware client library. Ten exports with C linkage; the wire protocol to
// the middleware server (lanzhou-middleware) is gRPC over TLS, proto/middleware.proto.
//
// Conventions:
//  1. Texts are NUL-terminated UTF-16 (char16_t*). A null text pointer reads as "".
//  2. Integers are 32-bit signed unless a 64-bit type is written. Results: 1 (or a connection
//     id above 0) is success, 0 is failure; nothing else is returned.
//  3. Out objects (CLIENT_TEXT_OUT, CLIENT_BYTES_OUT) belong to the caller: the library
//     fills one by calling its assign function with data that it owns only for that call;
//     the caller copies it. A null out pointer, or one whose assign is null, means the caller
//     does not want that output. An out object that the library does not fill is left as it
//     was.
//  4. No export raises or crashes in any state (before cshzjj, after gbzjj, after the
//     server went away): a failure is a return value, given at once or within the call's
//     time-out. Every call to the server carries a deadline.
//  5. The exports may be called from any thread. gbzjj while another thread is inside
//     ljsjk, qlj, zxsql or sflj cancels that call, which then fails.
//  6. Receivers registered with gjzjj are called on the library's own notification thread,
//     one call at a time; after qxgjzjj returns no receiver call is in progress and none
//     will come (called from inside a receiver, qxgjzjj cannot wait for that receiver's
//     own call, which ends when the receiver returns).
//  7. The session: cshzjj opens it, gbzjj closes it. The server's certificate and host name
//     are verified against the CA bundle that the caller names in the environment variable
//     CLIENT_CA_BUNDLE_VARIABLE, read at every cshzjj on the calling thread (a bundle that
//     cannot be read makes cshzjj fail); when it is unset or empty, against the system
//     store ($SSL_CERT_FILE, else OpenSSL's default file). The library reads no other
//     configuration. It keeps the last server's address after gbzjj, so that fsxx can
//     still deliver the exit message.
//  8. A session outlives the server it was opened on. When the connection to the server is
//     lost (a replica behind a balancer died or stopped), when the server refuses a call
//     before running it because it is draining, or when the answer is "unknown session"
//     although the session was used within its idle limit (so another server answered),
//     the library opens a new session through
//     the same address, once per failure and within the connect time-out, and goes on
//     there: connection ids from qlj keep working (each is taken again on the new session
//     when next used, and the settings it received, such as "set names gbk", run on it
//     again in order), and the call that failed runs once more within its own time-out when
//     that cannot change data: a call the server did not run, ljsjk, qlj, sflj, a heartbeat,
//     a setting, or a query that is one select naming no target ("into") and no function
//     with effects. A statement that could write and may have run is never run again: it
//     fails. Receiver 5 hears of a lost session only when no new one could be opened. A
//     session that the server itself closed (expired idle, or refused) is not reopened.
//
// What every argument means in our protocol is documented at each export below; names in
// parentheses are the fields of proto/middleware.proto they become.
#pragma once

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#if defined(_WIN32)
#define CLIENT_EXPORT __declspec(dllexport)
#else
#define CLIENT_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

// The environment variable that names the PEM file of the CA bundle the server's
// certificate is checked against (convention 7). The caller sets it before cshzjj.
#define CLIENT_CA_BUNDLE_VARIABLE "LANZHOU_CLIENT_CA_BUNDLE"

// The protocol's values, as the exports take them. What each one means is documented at
// the export that takes it.

// cshzjj's link_kind: gRPC over TLS, the only kind.
enum { CLIENT_LINK_GRPC_TLS = 1 };

// cshzjj's protocol_version.
enum { CLIENT_PROTOCOL_VERSION = 1 };

// The database that a deployment's middleware server serves (ljsjk, qlj, zxsql, sflj).
#define CLIENT_DATABASE u"qvxf"

// The connection mode of ljsjk, qlj and sflj: statements through the server's pooled
// connections.
enum { CLIENT_CONNECTION_POOLED = 2 };

// zxsql's statement modes.
enum {
  CLIENT_STATEMENT_QUERY = 1,   // a query, whose result set comes back
  CLIENT_STATEMENT_SETTING = 5  // a session setting such as "set names gbk"; no result set
};

// zxsql's result format: an ADO XML persisted recordset, the only one.
enum { CLIENT_RESULT_ADO_XML = 2 };

// zxsql's max_records for a whole result.
enum { CLIENT_ALL_RECORDS = -1 };

// fsxx's kind: a notice of the client tool.
enum { CLIENT_MESSAGE_NOTICE = 0 };

// The time-outs and limits of the exports. A time-out or period of 0 or less stands for
// the default named here.
enum {
  CLIENT_DEFAULT_CONNECT_TIMEOUT_MS = 3000,     // cshzjj: the connection and session calls
  CLIENT_DEFAULT_HEARTBEAT_SECONDS = 6,         // cshzjj: between heartbeats
  CLIENT_DEFAULT_STATEMENT_TIMEOUT_MS = 10000,  // zxsql
  CLIENT_DEFAULT_MESSAGE_TIMEOUT_MS = 5000,     // fsxx
  CLIENT_MAX_CLOSE_TIMEOUT_MS = 2000,           // gbzjj's close never waits longer
  CLIENT_MAX_MESSAGE_BYTES = 65536              // fsxx
};

// A text the library may hand back.
typedef struct CLIENT_TEXT_OUT {
  void* owner;
  void (*assign)(void* owner, const char16_t* text, size_t length);
} CLIENT_TEXT_OUT;

// Bytes the library may hand back (a result set, a reply).
typedef struct CLIENT_BYTES_OUT {
  void* owner;
  void (*assign)(void* owner, const uint8_t* data, size_t size);
} CLIENT_BYTES_OUT;

// A notification receiver: the library calls notify(receiver, p1, p2, p3, p4) on its
// notification thread. p1 is always the receiver's number (1 to 7); which other value
// carries the payload, and what it is, is listed per receiver at gjzjj; the unused ones are
// 0. Pointers in a payload are valid only during the call.
typedef void (*CLIENT_NOTIFY)(void* receiver, int64_t p1, int64_t p2, int64_t p3, int64_t p4);
typedef struct CLIENT_RECEIVER {
  CLIENT_NOTIFY notify;  // null: this receiver is not called
  void* receiver;        // handed back as the first argument
} CLIENT_RECEIVER;

// Payload records of the receivers (pointed to by p3, or by p2 for receiver 4).
typedef struct CLIENT_EXEC_RECORD {  // receiver 1: a statement ran (after every zxsql)
  int32_t result;                    // zxsql's result (1: success)
  const uint8_t* recordset;          // the result set's bytes, null when there are none
  size_t recordset_size;
  int32_t connection_id;
  const char16_t* database;
  int32_t mode;             // zxsql's statement mode
  const char16_t* message;  // "" on success, else why it failed
} CLIENT_EXEC_RECORD;

typedef struct CLIENT_EXEC_NOTICE {  // receivers 2, 3 and 5: two integers
  int32_t first;
  int32_t second;
} CLIENT_EXEC_NOTICE;

typedef struct CLIENT_BYTES_VIEW {  // receiver 4: message bytes (UTF-8)
  const uint8_t* data;
  size_t size;
} CLIENT_BYTES_VIEW;

typedef struct CLIENT_ARRIVAL {  // receiver 6: a message arrived from the server
  int64_t id;
  const uint8_t* data;
  size_t size;
  int32_t kind;
} CLIENT_ARRIVAL;

// Initialises the library and opens a session with the middleware server over TLS
// (OpenSession). A session still open from an earlier call is closed first. Blocks for at
// most connect_timeout_ms. Returns 1 exactly when the session is open, else 0; why it
// failed goes to receiver 5 as {0, gRPC status code}: 8 (RESOURCE_EXHAUSTED) when the
// server has no free session for this client (its limit, or its limit per address), 7 for
// a wrong deployment integer, 14 when the server cannot be reached or TLS failed, 4 for the
// time-out. With no receivers registered the notice waits for the next gjzjj (the program
// registers them right after cshzjj) and is dropped by the next cshzjj or qxgjzjj.
//   server_address      host name or IP address of the server
//   port                its TCP port, 1 to 65535
//   deployment_integer  the deployment's integer; the server refuses any other
//   client_identity     public address, "+", machine code (at most 256 UTF-8 bytes)
//   link_kind           1: gRPC over TLS, the only kind; any other value fails
//   tls_server_name     the host name that the server's certificate must carry;
//                       "": the server address
//   protocol_version    1
//   idle_seconds        idle limit asked of the server; 0 or less: the server's default
//   connect_timeout_ms  bound of the TLS connection and of each session call (ljsjk, qlj,
//                       gbzjj's close, and sflj unless it gives its own); 0 or less: 3000
//   heartbeat           1: a heartbeat keeps the session alive (receivers 5 and 7); 0: none
//   heartbeat_seconds   seconds between heartbeats; 0 or less: 6
//   notifications       1: receivers are called; 0: no notification is delivered
// The program calls: address, port, deployment integer, identity, 1, "", 1, -1, 3000, 1, 6, 1.
CLIENT_EXPORT int32_t cshzjj(const char16_t* server_address, int32_t port,
                             int32_t deployment_integer, const char16_t* client_identity,
                             int32_t link_kind, const char16_t* tls_server_name,
                             int32_t protocol_version, int32_t idle_seconds,
                             int32_t connect_timeout_ms, int32_t heartbeat,
                             int32_t heartbeat_seconds, int32_t notifications);

// Registers the seven receivers, replacing those of an earlier call; callable in any state
// (the program calls it right after cshzjj, whatever that returned). Returns 1.
//   r1  a statement ran: p3 = const CLIENT_EXEC_RECORD*
//   r2  a connection id was taken: p3 = const CLIENT_EXEC_NOTICE* {connection id, mode}
//   r3  a connection id was released: p3 = const CLIENT_EXEC_NOTICE* {connection id,
//       1 released / 0 not}
//   r4  a notice from the server (with a heartbeat), UTF-8: p2 = const CLIENT_BYTES_VIEW*
//   r5  the session changed: p3 = const CLIENT_EXEC_NOTICE* {1 opened / 0 closed, lost or
//       not opened, 0 or the gRPC status code of the failure}; see cshzjj for a session
//       that could not be opened
//   r6  the server replied to fsxx: p3 = const CLIENT_ARRIVAL* {message number counted
//       from 1, reply bytes, message kind}
//   r7  a heartbeat came back: p4 = the server's clock, milliseconds since 1970 (UTC)
CLIENT_EXPORT int32_t gjzjj(CLIENT_RECEIVER r1, CLIENT_RECEIVER r2, CLIENT_RECEIVER r3,
                            CLIENT_RECEIVER r4, CLIENT_RECEIVER r5, CLIENT_RECEIVER r6,
                            CLIENT_RECEIVER r7);

// Opens a database on the session (OpenDatabase). Non-zero: connected.
//   database  the database name ("qvxf")
//   mode      connection mode: 2, statements through the server's pooled connections
CLIENT_EXPORT int32_t ljsjk(const char16_t* database, int32_t mode);

// Takes a connection id for a database opened with ljsjk (TakeConnection). Returns the id,
// above 0; 0 on failure. Ids belong to the session and are released by sflj, by gbzjj or
// when the server closes an idle session.
//   database, mode  as for ljsjk
//   out_text        receives "" on success, else why it failed
CLIENT_EXPORT int32_t qlj(const char16_t* database, int32_t mode, CLIENT_TEXT_OUT* out_text);

// Executes one statement on a connection id (Execute). Returns 1 on success, 0 otherwise
// (a statement outside the server's allowlist, an unknown connection id, the time-out, a
// lost server). Blocks for at most timeout_ms.
//   statement       one statement in MySQL's dialect; a typed value inside a quoted
//                   literal has each ' and \ doubled
//   database        as for ljsjk
//   connection_id   from qlj
//   mode            1: a query, whose result set comes back; 5: a session setting such as
//                   "set names gbk" (accepted and recorded; no result set)
//   result_format   2: ADO XML persisted recordset (docs/recordset-xml.md), the only one
//   out_bytes       receives the result set's bytes (UTF-8 XML) after a successful query;
//                   not filled after a setting or a failure
//   skip_records    records to leave out at the start of the result (0)
//   max_records     the most records to return; -1: all
//   timeout_ms      the whole call's time-out; 0 or less: 10000
//   input, input_length  parameter bytes: not supported, must be null and 0 (else 0 is
//                   returned without a call)
//   text1, text2, text3  reserved: ignored
//   out_text_a      receives "" on success, else why it failed
//   out_integer     receives the result set's record count on success, 0 on failure
//   out_text_b      receives the statement's shape as the server matched it (literals as
//                   "?"), or "" when it had none
// The program calls: statement, "qvxf", id, 5 or 1, 2, out bytes, 0, -1, 10000, null, 0,
// "", "", "", out text, out integer, out text.
CLIENT_EXPORT int32_t zxsql(const char16_t* statement, const char16_t* database,
                            int32_t connection_id, int32_t mode, int32_t result_format,
                            CLIENT_BYTES_OUT* out_bytes, int32_t skip_records, int32_t max_records,
                            int32_t timeout_ms, const uint8_t* input, int32_t input_length,
                            const char16_t* text1, const char16_t* text2, const char16_t* text3,
                            CLIENT_TEXT_OUT* out_text_a, int32_t* out_integer,
                            CLIENT_TEXT_OUT* out_text_b);

// Releases a connection id (ReleaseConnection). Returns 1 when it was released, else 0.
//   database, connection_id  as given to and by qlj
//   mode        as for ljsjk
//   reserved    0
//   timeout_ms  the call's time-out; 0 or less: cshzjj's connect time-out
// The program calls: "qvxf", id, 2, 0, -1.
CLIENT_EXPORT int32_t sflj(const char16_t* database, int32_t connection_id, int32_t mode,
                           int32_t reserved, int32_t timeout_ms);

// Sends a message to the server (SendMessage): within the open session, or, after gbzjj,
// to the last server with the last deployment integer and identity. Fails at once when no
// session was ever opened. Returns 1 when the server took it, else 0.
//   message, size  the message bytes (at most 65536); the exit message is "客户端工具退出"
//                  as UTF-16LE, 14 bytes
//   kind           0: a notice of the client tool
//   topic          "": the server itself
//   timeout_ms     the call's time-out; 0 or less: 5000
//   out_bytes      receives the server's reply bytes ("OK")
//   out_text       receives the server's reply text ("OK"), or why it failed
// The program calls: bytes, 14, 0, "", 5000, out bytes, out text.
CLIENT_EXPORT int32_t fsxx(const uint8_t* message, int32_t size, int32_t kind,
                           const char16_t* topic, int32_t timeout_ms, CLIENT_BYTES_OUT* out_bytes,
                           CLIENT_TEXT_OUT* out_text);

// Closes the session (CloseSession, bounded by the connect time-out, at most 2 s): the
// server releases its connection ids; calls in flight are cancelled. Nothing happens when
// no session is open.
CLIENT_EXPORT void gbzjj(void);

// Unregisters the receivers of gjzjj and stops the notification thread; afterwards none of
// them is called.
CLIENT_EXPORT void qxgjzjj(void);

// Unregisters the file-transfer receivers. This library has none, so it does nothing.
CLIENT_EXPORT void qxgjwjcs(void);

#ifdef __cplusplus
}  // extern "C"
#endif
