// libCLIENT: the middleware client library. Ten exports with C linkage.
//
// Conventions:
//  1. Texts are NUL-terminated UTF-16 (char16_t*). A null text pointer reads as "".
//  2. Integers are 32-bit signed unless a 64-bit type is written.
//  3. Out objects (CLIENT_TEXT_OUT, CLIENT_BYTES_OUT) belong to the caller: the library
//     fills one by calling its assign function with data that it owns only for that call;
//     the caller copies it. A null out pointer means the caller does not want that output.
//  4. No export raises or crashes in any state (before cshzjj, after gbzjj, after the
//     server went away): a failure is a return value, given at once or within the call's
//     time-out.
//  5. Receivers registered with gjzjj may be called on the library's own threads; after
//     qxgjzjj returns no receiver call is in progress and none will come.
//
// What every argument means in our protocol is documented at each export below.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define CLIENT_EXPORT __declspec(dllexport)
#else
#define CLIENT_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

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

// A notification receiver: the library calls notify(receiver, p1, p2, p3, p4). What the
// payload values carry per receiver is documented at gjzjj. Pointers in a payload are
// valid only during the call.
typedef void (*CLIENT_NOTIFY)(void* receiver, int64_t p1, int64_t p2, int64_t p3, int64_t p4);
typedef struct CLIENT_RECEIVER {
  CLIENT_NOTIFY notify;
  void* receiver;
} CLIENT_RECEIVER;

// Payload records of the receivers (pointed to by p3, or by p2 for receiver 4).
typedef struct CLIENT_EXEC_RECORD {  // receiver 1: a statement ran
  int32_t result;                    // the statement's result value (1: success)
  const uint8_t* recordset;          // persisted recordset bytes, may be null
  size_t recordset_size;
  int32_t connection_id;
  const char16_t* database;
  int32_t mode;
  const char16_t* message;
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

// Initialises the library and opens a session with the middleware server over TLS.
// Returns 1 exactly when the session is open.
CLIENT_EXPORT int32_t cshzjj(const char16_t* server_address, int32_t port,
                             int32_t deployment_integer, const char16_t* client_identity,
                             int32_t a5, const char16_t* a6, int32_t a7, int32_t a8,
                             int32_t connect_timeout_ms, int32_t a10, int32_t a11, int32_t a12);

// Registers the seven receivers (again at every call, replacing the earlier ones).
CLIENT_EXPORT int32_t gjzjj(CLIENT_RECEIVER r1, CLIENT_RECEIVER r2, CLIENT_RECEIVER r3,
                            CLIENT_RECEIVER r4, CLIENT_RECEIVER r5, CLIENT_RECEIVER r6,
                            CLIENT_RECEIVER r7);

// Connects the session to the named database. Non-zero: connected.
CLIENT_EXPORT int32_t ljsjk(const char16_t* database, int32_t mode);

// Takes a connection id for the database. 0 or less: none.
CLIENT_EXPORT int32_t qlj(const char16_t* database, int32_t mode, CLIENT_TEXT_OUT* out_text);

// Executes one statement on a connection id. Returns 1 on success; out_bytes receives the
// result set as persisted recordset bytes when the statement returns rows.
CLIENT_EXPORT int32_t zxsql(const char16_t* statement, const char16_t* database,
                            int32_t connection_id, int32_t mode, int32_t a5,
                            CLIENT_BYTES_OUT* out_bytes, int32_t a7, int32_t a8,
                            int32_t timeout_ms, const uint8_t* input, int32_t input_length,
                            const char16_t* text1, const char16_t* text2, const char16_t* text3,
                            CLIENT_TEXT_OUT* out_text_a, int32_t* out_integer,
                            CLIENT_TEXT_OUT* out_text_b);

// Releases a connection id.
CLIENT_EXPORT int32_t sflj(const char16_t* database, int32_t connection_id, int32_t mode,
                           int32_t a4, int32_t a5);

// Sends a message to the server.
CLIENT_EXPORT int32_t fsxx(const uint8_t* message, int32_t size, int32_t a3, const char16_t* a4,
                           int32_t timeout_ms, CLIENT_BYTES_OUT* out_bytes,
                           CLIENT_TEXT_OUT* out_text);

// Closes the session.
CLIENT_EXPORT void gbzjj(void);

// Unregisters the receivers of gjzjj; afterwards none of them is called.
CLIENT_EXPORT void qxgjzjj(void);

// Unregisters the file-transfer receivers (none are registered by this system).
CLIENT_EXPORT void qxgjwjcs(void);

#ifdef __cplusplus
}  // extern "C"
#endif
