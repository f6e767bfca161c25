// libCLIENT.so against a real lanzhou-middleware over TLS on loopback. The library is loaded
// with dlopen and its ten exports found with dlsym, as the program does.
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/client/client.h"
#include "runtime/text.h"
#include "server/testing/mariadb_instance.h"
#include "server/testing/server_process.h"
#include "server/testing/source_proxy.h"
#include "server/testing/test_pki.h"
#include "testing/child_process.h"
#include "testing/files.h"
#include "testing/paths.h"
#include "testing/temp_dir.h"

namespace lanzhou::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The deployment integer every test server accepts, and Open's default. Tests pass 528 to see an
// open refused.
constexpr int kDeployment = 527;
// The identity every session here opens with, except the vanishing child's. The failed-lookup
// limit is counted per identity.
constexpr char16_t kIdentity[] = u"203.0.113.9+12345678901234";

// Function pointer types of the exports, named before the members that hide the names.
using CshzjjFn = decltype(&::cshzjj);
using GjzjjFn = decltype(&::gjzjj);
using LjsjkFn = decltype(&::ljsjk);
using QljFn = decltype(&::qlj);
using ZxsqlFn = decltype(&::zxsql);
using SfljFn = decltype(&::sflj);
using FsxxFn = decltype(&::fsxx);
using VoidFn = decltype(&::gbzjj);

// Holds the ten entry points found with dlsym. The three VoidFn members are all cast to gbzjj's
// type, so qxgjzjj and qxgjwjcs are called through that signature.
struct Exports {
  CshzjjFn cshzjj;
  GjzjjFn gjzjj;
  LjsjkFn ljsjk;
  QljFn qlj;
  ZxsqlFn zxsql;
  SfljFn sflj;
  FsxxFn fsxx;
  VoidFn gbzjj;
  VoidFn qxgjzjj;
  VoidFn qxgjwjcs;
};

// Found in BinDir(), the folder that OnlyTheTenExportsAreVisible also lists with nm.
std::string LibraryPath() { return BinDir() + "/libCLIENT.so"; }

// Loads the library once per process, on first use, and never unloads it. Initialising the static
// runs the lambda once, even if threads race. A missing library or a missing symbol aborts the
// whole test program rather than failing one test. RTLD_NOW resolves every symbol at load time.
const Exports& Lib() {
  static const Exports* exports = [] {
    void* h = dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      std::fprintf(stderr, "dlopen: %s\n", dlerror());
      std::abort();
    }
    // Never deleted: the table lives as long as the process, and so does the dlopen handle.
    auto* e = new Exports;
// Casts each dlsym result to the member's own type through decltype, with #name giving the
// export's name, and aborts on null. The do/while(false) makes the macro a single statement.
#define LZ_BIND(name)                                               \
  do {                                                              \
    e->name = reinterpret_cast<decltype(e->name)>(dlsym(h, #name)); \
    if (!e->name) std::abort();                                     \
  } while (false)
    LZ_BIND(cshzjj);
    LZ_BIND(gjzjj);
    LZ_BIND(ljsjk);
    LZ_BIND(qlj);
    LZ_BIND(zxsql);
    LZ_BIND(sflj);
    LZ_BIND(fsxx);
    LZ_BIND(gbzjj);
    LZ_BIND(qxgjzjj);
    LZ_BIND(qxgjwjcs);
#undef LZ_BIND
    return e;
  }();
  return *exports;
}

std::u16string U16(const std::string& utf8) { return lanzhou::Utf8ToWide(utf8); }

std::string U8(const std::u16string& w) { return lanzhou::WideToUtf8(w); }

// Out objects as the program's binding makes them.
struct TextOut {
  std::u16string text;
  bool assigned = false;
  // The out object stores this pointer, and the callback casts its first argument back to TextOut.
  // A TextOut must therefore stay where it is while the library may call it. The callback replaces
  // text with the n UTF-16 units given and sets assigned, so a test can tell "called with empty
  // text" from "never called".
  CLIENT_TEXT_OUT out{this, [](void* o, const char16_t* t, size_t n) {
                        static_cast<TextOut*>(o)->text.assign(t, n);
                        static_cast<TextOut*>(o)->assigned = true;
                      }};
};
struct BytesOut {
  std::string bytes;
  // Works the same way for bytes: the result set arrives as n raw bytes and is kept unchanged in a
  // std::string.
  CLIENT_BYTES_OUT out{this, [](void* o, const uint8_t* d, size_t n) {
                         static_cast<BytesOut*>(o)->bytes.assign(reinterpret_cast<const char*>(d),
                                                                 n);
                       }};
};

// The program's statement text for a typed code: quotes and backslashes doubled.
std::string Quoted(const std::string& code) {
  // Doubles every quote and backslash and wraps the code in single quotes, so m'a\b becomes
  // 'm''a\\b'. HostileCodesNeverChangeAStatement checks that the server turns this literal into a
  // single ? parameter, whatever the code holds.
  std::string out = "'";
  for (char c : code) {
    if (c == '\'' || c == '\\') out.push_back(c);
    out.push_back(c);
  }
  return out + "'";
}
// The two statements differ only in their table. The server refuses anything outside its
// allowlist, so these must be written exactly as the program writes them, including the missing
// space after "=".
std::string AllowanceStatement(const std::string& code) {
  return "select * from zuidaxiaofei where 附加信息 =" + Quoted(code);
}
std::string UsageStatement(const std::string& code) {
  return "select * from InformationSheet where 附加信息 =" + Quoted(code);
}

// Opens the library's session against `host`:`port` with kIdentity. Tests vary the port, the
// deployment integer, the name the certificate is checked against (empty: the host), heartbeats on
// or off with their interval, and the host. The fifth argument is the link kind, and only 1 is
// accepted. The remaining fixed arguments are the same for every test. The result is 1 when the
// session opened and 0 otherwise.
int32_t Open(int port, int32_t deployment = kDeployment, const char16_t* server_name = u"",
             int heartbeat = 1, int heartbeat_seconds = 6, const char16_t* host = u"127.0.0.1") {
  return Lib().cshzjj(host, port, deployment, kIdentity, 1, server_name, 1, -1, 3000, heartbeat,
                      heartbeat_seconds, 1);
}

// What one zxsql call gave: the result (1 when it ran, 0 when it failed or was refused), the
// result set bytes, the message text, the statement's shape as the server parameterised it, and
// the record count.
struct Execution {
  int32_t result = 0;
  std::string recordset;
  std::string message;
  std::string shape;
  int32_t count = 0;
};

// Runs one statement on connection id `id` of database qvxf. Mode 1 is the default, and "set
// names" uses mode 5. Every out object is fresh, so any field the library did not fill stays
// empty. No input bytes are passed; OutObjectsMayBeNullAndUnknownIdsFail shows that passing some
// makes the call fail.
Execution Exec(const std::string& statement, int32_t id, int32_t mode = 1,
               int32_t timeout_ms = 10000) {
  BytesOut bytes;
  TextOut a, b;
  Execution e;
  const std::u16string s = U16(statement);
  e.result = Lib().zxsql(s.c_str(), u"qvxf", id, mode, 2, &bytes.out, 0, -1, timeout_ms, nullptr, 0,
                         u"", u"", u"", &a.out, &e.count, &b.out);
  e.recordset = bytes.bytes;
  e.message = U8(a.text);
  e.shape = U8(b.text);
  return e;
}

// What the program reads from a result set.
struct Parsed {
  bool ok = false;
  int records = 0;
  std::vector<std::vector<std::string>> rows;  // values by position; "\x01" for NULL
};
// Reads the XML result set. Column names come from the schema's s:AttributeType elements, in
// order. Each z:row then gives one row, with each column's attribute value, or "\x01" where the
// row has no such attribute, which is how a NULL arrives. A document that does not parse, or that
// has no columns, gives ok false. A schema with no rows gives ok true and zero records.
Parsed Parse(const std::string& xml) {
  Parsed p;
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size())) return p;
  std::vector<std::string> names;
  for (pugi::xml_node a :
       doc.child("xml").child("s:Schema").child("s:ElementType").children("s:AttributeType")) {
    names.push_back(a.attribute("name").value());
  }
  for (pugi::xml_node r : doc.child("xml").child("rs:data").children("z:row")) {
    std::vector<std::string> row;
    for (const std::string& n : names) {
      const pugi::xml_attribute a = r.attribute(n.c_str());
      row.push_back(a ? a.value() : "\x01");
    }
    p.rows.push_back(std::move(row));
  }
  p.records = static_cast<int>(p.rows.size());
  p.ok = !names.empty();
  return p;
}

// One query as the program runs it, from cshzjj to the exit message.
struct QueryOutcome {
  int32_t init = 0, connected = 0, connection_id = 0, setting = 0, allowance_result = 0,
          usage_result = 0, released = 0, message_sent = 0;
  Execution allowance, usage;
};

// Follows the program's order. It opens the session, registers empty receivers, opens the database
// and takes a connection id. It then sets the character set, runs the allowance and usage
// statements, releases the id, closes the session and sends the exit message. If the open fails,
// the rest is skipped and the later fields stay 0. Each result is kept rather than asserted, so
// ExpectDemoQuery can say which step failed.
QueryOutcome RunQuery(int port, const std::string& code) {
  QueryOutcome q;
  q.init = Open(port);
  // Registered before the init check, so this call also runs after a failed open.
  Lib().gjzjj({}, {}, {}, {}, {}, {}, {});
  if (q.init != 1) return q;
  q.connected = Lib().ljsjk(u"qvxf", 2);
  TextOut unused;
  q.connection_id = Lib().qlj(u"qvxf", 2, &unused.out);
  q.setting = Exec("set names gbk", q.connection_id, 5).result;
  q.allowance = Exec(AllowanceStatement(code), q.connection_id);
  q.allowance_result = q.allowance.result;
  q.usage = Exec(UsageStatement(code), q.connection_id);
  q.usage_result = q.usage.result;
  q.released = Lib().sflj(u"qvxf", q.connection_id, 2, 0, -1);
  Lib().gbzjj();
  // A fixed 14-byte message, sent with an explicit length so every byte goes as it is. The shared
  // server must log "client tool exit" after it.
  const std::string exit_message("\xa2\x5b\x37\x62\xef\x7a\xe5\x5d\x77\x51\x00\x90\xfa\x51", 14);
  BytesOut reply;
  TextOut text;
  // Sent after gbzjj has closed the session, so fsxx must work without one.
  q.message_sent = Lib().fsxx(reinterpret_cast<const uint8_t*>(exit_message.data()), 14, 0, u"",
                              5000, &reply.out, &text.out);
  return q;
}

struct DemoExpectation {
  std::string code;
  int allowance;  // -1: the code has no row
  int records;
};
// The seeded demo codes and what the seeded database holds for each. "m'岚舟\\测试&<>" carries a
// quote, UTF-8, a backslash and XML specials through the whole path. "m404" has no allowance row
// and no records.
const DemoExpectation kDemo[] = {
    {"m100x60", 100, 60}, {"m50left", 100, 50},      {"m49left", 100, 51},       {"m0rec", 100, 0},
    {"m3rows", 5, 3},     {"m70000", 100000, 70000}, {"m'岚舟\\测试&<>", 10, 3}, {"m404", -1, 0},
};

// Checks one demo code's query the way the usage workflow reads it.
void ExpectDemoQuery(int port, const DemoExpectation& d) {
  SCOPED_TRACE(d.code);
  const QueryOutcome q = RunQuery(port, d.code);
  EXPECT_EQ(q.init, 1);
  EXPECT_NE(q.connected, 0);
  EXPECT_GT(q.connection_id, 0);
  EXPECT_EQ(q.setting, 1);
  // ASSERT stops the check here, so the rows below are never indexed after a failed lookup.
  ASSERT_EQ(q.allowance_result, 1) << q.allowance.message;
  const Parsed a = Parse(q.allowance.recordset);
  ASSERT_TRUE(a.ok);
  if (d.allowance < 0) {
    EXPECT_EQ(a.records, 0);
  } else {
    ASSERT_EQ(a.records, 1);
    // Column 0 holds the code and column 1 the allowance, compared as text because the XML carries
    // strings.
    EXPECT_EQ(a.rows[0][0], d.code);
    EXPECT_EQ(a.rows[0][1], std::to_string(d.allowance));
  }
  EXPECT_EQ(q.usage_result, 1) << q.usage.message;
  const Parsed u = Parse(q.usage.recordset);
  EXPECT_EQ(u.records, d.records);
  // The record count out-parameter must agree with the rows actually parsed.
  EXPECT_EQ(q.usage.count, d.records);
  if (d.records > 0) {
    EXPECT_EQ(u.rows[0].size(), 5u);
    EXPECT_EQ(u.rows[0][0], d.code);
    // Column 4 holds the record's date and time. substr(10) skips the date, so
    // "2024-01-01T00:00:00" gives "T00:00:00".
    EXPECT_EQ(u.rows[0][4].substr(10), "T00:00:00") << "the first record is at midnight";
  }
  EXPECT_EQ(q.released, 1);
  EXPECT_EQ(q.message_sent, 1);
}

// A seeded SQLite file and a server on it, shared by the tests of one program run.
class MiddlewareTest : public ::testing::Test {
 protected:
  // Runs once for all MiddlewareTest tests. It sets the CA bundle variable before any session
  // opens, loads the library, seeds a SQLite file and starts the shared server on it. dir_ and
  // server_ are raw pointers, freed in TearDownTestSuite: the server first, then the folder that
  // holds its files.
  static void SetUpTestSuite() {
    // The library trusts the CA bundle its caller names; here, the demo deployment's.
    setenv(CLIENT_CA_BUNDLE_VARIABLE, DemoCaBundle().c_str(), 1);
    Lib();
    dir_ = new TempDir("lz-client");
    std::string error;
    ASSERT_TRUE(SeedSqliteFile(dir_->File("qvxf.sqlite"), &error)) << error;
    server_ = new ServerProcess(dir_->path());
    ServerOptions o;
    o.sqlite_path = dir_->File("qvxf.sqlite");
    ASSERT_TRUE(server_->Start(o, &error)) << error;
  }
  static void TearDownTestSuite() {
    Lib().gbzjj();
    delete server_;
    delete dir_;
  }
  // After each test, closes any session and unregisters the receivers. Receivers often point into
  // a test's stack frame, so they must not be called once the test has returned.
  void TearDown() override {
    Lib().gbzjj();
    Lib().qxgjzjj();
  }

  // A second server in its own folder, for tests that stop, pause or misconfigure it.
  struct OwnServer {
    // dir is declared before process, so the process is built with an existing path and destroyed
    // before the folder goes.
    TempDir dir{"lz-own"};
    ServerProcess process{dir.path()};
  };
  // Uses the shared seeded SQLite file unless the options name another, so every own server sees
  // the same demo data. A failed start is only an EXPECT, and the object is still returned, so the
  // test goes on and fails at its first call.
  std::unique_ptr<OwnServer> StartOwn(ServerOptions o) {
    auto s = std::make_unique<OwnServer>();
    if (o.sqlite_path.empty()) o.sqlite_path = dir_->File("qvxf.sqlite");
    std::string error;
    EXPECT_TRUE(s->process.Start(o, &error)) << error;
    return s;
  }

  static TempDir* dir_;
  static ServerProcess* server_;
};
TempDir* MiddlewareTest::dir_ = nullptr;
ServerProcess* MiddlewareTest::server_ = nullptr;

// Runs the whole sequence for every demo code, one session after another, against the one shared
// server. The log check shows that RunQuery's exit message reached it.
TEST_F(MiddlewareTest, QuerySequenceGivesEachDemoCodeItsAllowanceAndRecords) {
  for (const DemoExpectation& d : kDemo) ExpectDemoQuery(server_->port(), d);
  EXPECT_NE(server_->Log().find("client tool exit"), std::string::npos);
}

// In m3rows, the second record has NULL in columns 1 and 2, read back as "\x01". The first record
// has "1" in column 3 and its date in column 4.
TEST_F(MiddlewareTest, UsageRecordsCarryNullsAndDates) {
  const QueryOutcome q = RunQuery(server_->port(), "m3rows");
  const Parsed u = Parse(q.usage.recordset);
  ASSERT_EQ(u.records, 3);
  EXPECT_EQ(u.rows[1][1], "\x01");
  EXPECT_EQ(u.rows[1][2], "\x01");
  EXPECT_EQ(u.rows[0][4], "2024-01-01T00:00:00");
  EXPECT_EQ(u.rows[0][3], "1");
}

TEST_F(MiddlewareTest, ReceiversAreCalledOnTheLibraryThread) {
  struct Seen {
    std::mutex mu;
    std::vector<int> receivers;
    std::set<std::thread::id> threads;
    int exec_records_with_bytes = 0;
    std::vector<std::pair<int, int>> notices;
  } seen;
  // One callback serves all seven receivers. p1 says which one fired, and p3 points to a record
  // whose type depends on p1: an exec record for 1, a notice for 2, 3 and 5. Notices are stored as
  // (p1*100 + first, second), so receiver 2 with first 3 and second 2 is stored as (203, 2).
  auto notify = [](void* r, int64_t p1, int64_t p2, int64_t p3, int64_t p4) {
    auto* s = static_cast<Seen*>(r);
    std::lock_guard<std::mutex> lock(s->mu);
    s->receivers.push_back(static_cast<int>(p1));
    s->threads.insert(std::this_thread::get_id());
    if (p1 == 1) {
      const auto* rec = reinterpret_cast<const CLIENT_EXEC_RECORD*>(p3);
      if (rec->result == 1 && rec->recordset_size > 0) ++s->exec_records_with_bytes;
    } else if (p1 == 2 || p1 == 3 || p1 == 5) {
      const auto* n = reinterpret_cast<const CLIENT_EXEC_NOTICE*>(p3);
      s->notices.emplace_back(static_cast<int>(p1) * 100 + n->first, n->second);
    }
  };
  const CLIENT_RECEIVER r{notify, &seen};
  // Heartbeats every second, so the 1.5 s sleep below leaves room for at least one call of
  // receiver 7.
  ASSERT_EQ(Open(server_->port(), kDeployment, u"", 1, 1), 1);
  // The same receiver goes in all seven slots.
  Lib().gjzjj(r, r, r, r, r, r, r);
  ASSERT_NE(Lib().ljsjk(u"qvxf", 2), 0);
  // A null out object: the connection id's text is not wanted here.
  const int32_t id = Lib().qlj(u"qvxf", 2, nullptr);
  ASSERT_GT(id, 0);
  EXPECT_EQ(Exec("set names gbk", id, 5).result, 1);
  EXPECT_EQ(Exec(AllowanceStatement("m100x60"), id).result, 1);
  EXPECT_EQ(Exec(UsageStatement("m100x60"), id).result, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // one heartbeat at least
  EXPECT_EQ(Lib().sflj(u"qvxf", id, 2, 0, -1), 1);
  Lib().gbzjj();
  const uint8_t msg[2] = {'h', 'i'};
  EXPECT_EQ(Lib().fsxx(msg, 2, 0, u"", 5000, nullptr, nullptr), 1);
  // Wait for the queue to drain, then unregister; nothing may come afterwards.
  const auto until = Clock::now() + std::chrono::seconds(5);
  // Polls every 10 ms for up to 5 s until receiver 6 has been called exactly once. The lock is
  // held only for the check and released before sleeping, so the library thread can go on adding
  // calls.
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(seen.mu);
      if (std::count(seen.receivers.begin(), seen.receivers.end(), 6) == 1) break;
    }
    ASSERT_LT(Clock::now(), until);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Lib().qxgjzjj();
  size_t count;
  {
    std::lock_guard<std::mutex> lock(seen.mu);
    count = seen.receivers.size();
    // Every call came from one thread, and not from the test's thread.
    EXPECT_EQ(seen.threads.size(), 1u);
    EXPECT_EQ(seen.threads.count(std::this_thread::get_id()), 0u);
    // Three statements ran, so receiver 1 got three exec records. Two of them, the allowance and
    // usage lookups, carried result set bytes; "set names" returns none.
    EXPECT_EQ(std::count(seen.receivers.begin(), seen.receivers.end(), 1), 3);
    EXPECT_EQ(seen.exec_records_with_bytes, 2);
    EXPECT_GE(std::count(seen.receivers.begin(), seen.receivers.end(), 7), 1);
    // (200+id, 2) and (300+id, 1) are notices from receivers 2 and 3 about this connection id.
    // (500, 0) is receiver 5 with first 0, the case CountLost also counts.
    const std::vector<std::pair<int, int>> want_prefix = {{200 + id, 2}};
    EXPECT_NE(std::find(seen.notices.begin(), seen.notices.end(), std::make_pair(200 + id, 2)),
              seen.notices.end());
    EXPECT_NE(std::find(seen.notices.begin(), seen.notices.end(), std::make_pair(300 + id, 1)),
              seen.notices.end());
    EXPECT_NE(std::find(seen.notices.begin(), seen.notices.end(), std::make_pair(500, 0)),
              seen.notices.end())
        << "the session closed";
  }
  // A fresh session after qxgjzjj: opening and closing it would call receivers if any were still
  // registered, so the count must not change.
  ASSERT_EQ(Open(server_->port()), 1);
  Lib().gbzjj();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::lock_guard<std::mutex> lock(seen.mu);
  EXPECT_EQ(seen.receivers.size(), count) << "a receiver was called after qxgjzjj";
}

// Codes that would alter the statement if pasted in without quoting. They include quote and
// comment tricks, LIKE wildcards, full-width and curly quotes, control characters, four-byte
// UTF-8, case and space variants of a real code, near-copies of the seeded quoting code, and a
// 300-character code. None equals a seeded code, so every lookup must find nothing.
const std::vector<std::string> kHostileCodes = {
    "'",
    "''",
    "\\",
    "\\'",
    "'\\",
    "m100x60' or '1'='1",
    "' or '1'='1",
    "' or 1=1 -- ",
    "m100x60'; drop table zuidaxiaofei; --",
    "'; drop table InformationSheet; #",
    "m100x60' union select * from zuidaxiaofei where '1'='1",
    "/* x */",
    "*/ or 1=1 /*",
    "#",
    "-- ",
    "\"",
    "`",
    "?",
    "%",
    "_",
    "\\%",
    "m100x60\\",
    "岚舟插件",
    "＇ or ＇1＇=＇1",
    "\xe2\x80\x99 or 1=1",
    "m1\r\n\tselect 1",
    "😀🀄",
    "M100X60",
    "m100x60 ",
    " m100x60",
    "m'岚舟\\测试&<>'",
    "m'岚舟\\测试&<",
    std::string(300, 'm'),
};

// Each code goes through Quoted. The shape the server reports must stay the one-parameter form for
// every code, which shows the code was bound as a value and never became statement text.
TEST_F(MiddlewareTest, HostileCodesNeverChangeAStatement) {
  ASSERT_EQ(Open(server_->port()), 1);
  ASSERT_NE(Lib().ljsjk(u"qvxf", 2), 0);
  const int32_t id = Lib().qlj(u"qvxf", 2, nullptr);
  ASSERT_GT(id, 0);
  for (const std::string& code : kHostileCodes) {
    SCOPED_TRACE(code);
    const Execution a = Exec(AllowanceStatement(code), id);
    ASSERT_EQ(a.result, 1) << a.message;
    EXPECT_EQ(a.shape, "select * from zuidaxiaofei where 附加信息 = ?");
    EXPECT_EQ(Parse(a.recordset).records, 0) << "no hostile code matches a seeded one";
    const Execution u = Exec(UsageStatement(code), id);
    ASSERT_EQ(u.result, 1) << u.message;
    EXPECT_EQ(Parse(u.recordset).records, 0);
  }
  // Nothing was dropped or changed.
  EXPECT_EQ(Parse(Exec(UsageStatement("m100x60"), id).recordset).records, 60);
  EXPECT_EQ(Parse(Exec(AllowanceStatement("m'岚舟\\测试&<>"), id).recordset).records, 1);
  const std::string log = server_->Log();
  for (const std::string& code : kHostileCodes) {
    // Codes of three bytes or fewer are skipped, because "'" or "#" can appear in a log for other
    // reasons.
    if (code.size() > 3) {
      EXPECT_EQ(log.find(code), std::string::npos) << "a code appeared unmasked in the log";
    }
  }
}

// Raw statements, not built with Quoted: clauses after the literal, a bare ?, other tables and
// kinds of statement, "set names" with another character set or mode, a lookup in mode 5 or 3, and
// an empty statement. Each must fail with "refused" in its message, return no result set and add
// exactly one audit line.
TEST_F(MiddlewareTest, StatementsOutsideTheAllowlistAreRefusedWithOneAuditLine) {
  ASSERT_EQ(Open(server_->port()), 1);
  ASSERT_NE(Lib().ljsjk(u"qvxf", 2), 0);
  const int32_t id = Lib().qlj(u"qvxf", 2, nullptr);
  const std::string q = "select * from zuidaxiaofei where 附加信息 =";
  struct Raw {
    std::string statement;
    int mode;
  };
  const Raw refused[] = {
      {q + "'m100x60' or '1'='1'", 1},
      {q + "'' or 1=1", 1},
      {q + "'m100x60'; drop table zuidaxiaofei", 1},
      {q + "'m100x60' -- ", 1},
      {q + "'m100x60' /* */", 1},
      {q + "'m100x60' union select * from InformationSheet where 附加信息 ='m100x60'", 1},
      {q + "?", 1},
      {"select * from sqlite_master where name ='x'", 1},
      {"select 最大消费 from zuidaxiaofei where 附加信息 ='m100x60'", 1},
      {"delete from zuidaxiaofei where 附加信息 ='m100x60'", 1},
      {"update zuidaxiaofei set 最大消费 = 1 where 附加信息 ='m100x60'", 1},
      {"insert into zuidaxiaofei values ('x', 1)", 1},
      {"drop table InformationSheet", 1},
      {"set names utf8mb4", 5},
      {"set names gbk", 1},
      {q + "'m100x60'", 5},
      {q + "'m100x60'", 3},
      {"", 1},
  };
  // Counts the audit text in the whole log so far. Comparing the count before and after each
  // statement checks for one line per refusal.
  const auto audit_lines = [&] {
    const std::string log = server_->Log();
    size_t n = 0;
    for (size_t p = log.find("audit: statement refused"); p != std::string::npos;
         p = log.find("audit: statement refused", p + 1)) {
      ++n;
    }
    return n;
  };
  size_t before = audit_lines();
  for (const Raw& r : refused) {
    SCOPED_TRACE(r.statement);
    const Execution e = Exec(r.statement, id, r.mode);
    EXPECT_EQ(e.result, 0);
    EXPECT_NE(e.message.find("refused"), std::string::npos) << e.message;
    EXPECT_TRUE(e.recordset.empty());
    const size_t after = audit_lines();
    EXPECT_EQ(after, before + 1);
    before = after;
  }
  EXPECT_EQ(Parse(Exec(UsageStatement("m100x60"), id).recordset).records, 60);
  // Many refused statements contain 'm100x60' in quotes, so its absence from the log shows no
  // literal was written there.
  EXPECT_EQ(server_->Log().find("'m100x60'"), std::string::npos) << "literals are never logged";
}

// A wrong integer fails cshzjj and leaves no session, so ljsjk fails as well. The server logs the
// integer it received, and a correct open straight after must still work.
TEST_F(MiddlewareTest, WrongDeploymentIntegerFailsToInitialise) {
  EXPECT_EQ(Open(server_->port(), 528), 0);
  EXPECT_EQ(Lib().ljsjk(u"qvxf", 2), 0);
  EXPECT_NE(server_->Log().find("wrong deployment integer 528"), std::string::npos);
  EXPECT_EQ(Open(server_->port()), 1);
}

// The library once read the CA bundle from a private copy of the program's build values, so
// a bundle chosen by its caller never reached it: the caller's bundle is the only one used.
TEST_F(MiddlewareTest, TheCallersCaBundleIsTheOneTheServerIsCheckedAgainst) {
  TempDir certs("lz-certs");
  ServerOptions o;
  ASSERT_TRUE(MakeUntrustedCertificate(certs.path(), &o.certificate));  // its own CA
  auto own = StartOwn(o);
  const struct {
    std::string bundle;
    int32_t own_server;   // cshzjj with the server whose CA is only in the caller's bundle
    int32_t demo_server;  // and with the demo CA's server
  } cases[] = {
      {o.certificate.certificate, 1, 0},
      {DemoCaBundle(), 0, 1},
      {certs.File("missing.pem"), 0, 0},  // an unreadable bundle never falls back
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundle);
    setenv(CLIENT_CA_BUNDLE_VARIABLE, c.bundle.c_str(), 1);
    EXPECT_EQ(Open(own->process.port()), c.own_server);
    EXPECT_EQ(Open(server_->port()), c.demo_server);
    Lib().gbzjj();
  }
  setenv(CLIENT_CA_BUNDLE_VARIABLE, DemoCaBundle().c_str(), 1);
}

// A server whose CA is not in the bundle must fail the open in under 3.5 s rather than hang.
// Naming localhost as the server does not help.
TEST_F(MiddlewareTest, UntrustedCertificateFailsToInitialise) {
  TempDir certs("lz-certs");
  ServerOptions o;
  ASSERT_TRUE(MakeUntrustedCertificate(certs.path(), &o.certificate));
  auto own = StartOwn(o);
  const auto start = Clock::now();
  EXPECT_EQ(Open(own->process.port()), 0);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(3500));
  EXPECT_EQ(Open(own->process.port(), kDeployment, u"localhost"), 0);
}

// The name check is separate from the CA check. A certificate made for elsewhere.invalid opens
// only when that name is passed as the server name. The demo certificate opens for localhost,
// given either as the server name or as the host.
TEST_F(MiddlewareTest, WrongHostNameFailsToInitialise) {
  TempDir certs("lz-certs");
  ServerOptions o;
  ASSERT_TRUE(MakeWrongHostCertificate(certs.path(), &o.certificate));
  auto own = StartOwn(o);
  EXPECT_EQ(Open(own->process.port()), 0)
      << "certificate for elsewhere.invalid, reached as 127.0.0.1";
  EXPECT_EQ(Open(own->process.port(), kDeployment, u"elsewhere.invalid"), 1)
      << "the same certificate is fine for the name it carries";
  Lib().gbzjj();
  // And the demo certificate (localhost, 127.0.0.1) checked against another name.
  EXPECT_EQ(Open(server_->port(), kDeployment, u"elsewhere.invalid"), 0);
  EXPECT_EQ(Open(server_->port(), kDeployment, u"localhost"), 1);
  EXPECT_EQ(Open(server_->port(), kDeployment, u"", 1, 6, u"localhost"), 1);
}

// Pauses the own server so the statement is sent but never answered, then kills it 300 ms later.
// The pending call has a 2 s timeout and must fail within 3 s. While the server is gone every
// export returns 0. Restarted on the same port with the same data, it must serve the full demo
// query.
TEST_F(MiddlewareTest, ServerKilledMidStatementFailsWithinTheTimeOutAndComesBack) {
  auto own = StartOwn(ServerOptions());
  const int port = own->process.port();
  ASSERT_EQ(Open(port), 1);
  ASSERT_NE(Lib().ljsjk(u"qvxf", 2), 0);
  const int32_t id = Lib().qlj(u"qvxf", 2, nullptr);
  ASSERT_GT(id, 0);
  own->process.Pause();  // the statement cannot finish
  const auto start = Clock::now();
  auto pending =
      std::async(std::launch::async, [&] { return Exec(UsageStatement("m70000"), id, 1, 2000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  own->process.Kill();
  const Execution e = pending.get();
  const auto took = Clock::now() - start;
  EXPECT_EQ(e.result, 0);
  EXPECT_LT(took, std::chrono::milliseconds(3000));
  // Every export fails softly while the server is gone.
  EXPECT_EQ(Exec(AllowanceStatement("m100x60"), id, 1, 1000).result, 0);
  EXPECT_EQ(Lib().sflj(u"qvxf", id, 2, 0, 1000), 0);
  Lib().gbzjj();
  EXPECT_EQ(Open(port), 0);
  EXPECT_EQ(Lib().ljsjk(u"qvxf", 2), 0);
  EXPECT_EQ(Lib().qlj(u"qvxf", 2, nullptr), 0);

  // The server comes back on the same port; a new cshzjj works.
  ServerOptions again;
  again.port = port;
  again.sqlite_path = dir_->File("qvxf.sqlite");
  std::string error;
  ASSERT_TRUE(own->process.Start(again, &error)) << error;
  ExpectDemoQuery(port, {"m100x60", 100, 60});
}

// With the server paused, a 700 ms timeout must end the call between 650 and 1700 ms. After Resume
// the same connection id works again, so a timeout does not end the session.
TEST_F(MiddlewareTest, StatementTimeOutIsHonoured) {
  auto own = StartOwn(ServerOptions());
  ASSERT_EQ(Open(own->process.port()), 1);
  ASSERT_NE(Lib().ljsjk(u"qvxf", 2), 0);
  const int32_t id = Lib().qlj(u"qvxf", 2, nullptr);
  own->process.Pause();
  const auto start = Clock::now();
  const Execution e = Exec(AllowanceStatement("m100x60"), id, 1, 700);
  const auto took = Clock::now() - start;
  EXPECT_EQ(e.result, 0);
  EXPECT_GE(took, std::chrono::milliseconds(650));
  EXPECT_LT(took, std::chrono::milliseconds(1700));
  own->process.Resume();
  EXPECT_EQ(Exec(AllowanceStatement("m100x60"), id).result, 1) << "the session survived";
}

// gbzjj from another thread must end a call that would otherwise wait its full 10 s against the
// paused server.
TEST_F(MiddlewareTest, CloseCancelsAStatementInFlight) {
  auto own = StartOwn(ServerOptions());
  ASSERT_EQ(Open(own->process.port()), 1);
  ASSERT_NE(Lib().ljsjk(u"qvxf", 2), 0);
  const int32_t id = Lib().qlj(u"qvxf", 2, nullptr);
  own->process.Pause();
  const auto start = Clock::now();
  auto pending = std::async(std::launch::async,
                            [&] { return Exec(AllowanceStatement("m100x60"), id, 1, 10000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Lib().gbzjj();  // the window thread closing while the worker waits
  EXPECT_EQ(pending.get().result, 0);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(4000));
  own->process.Resume();
}

// Without a session, a second gbzjj is harmless and ljsjk, qlj, zxsql and sflj all return 0, with
// qlj still calling its out object. All-null arguments return 0, port 70000 is above the TCP
// range, and link kind 2 is refused. A double qxgjzjj and a qxgjwjcs must not fail.
TEST_F(MiddlewareTest, EveryExportFailsSoftlyWithoutASession) {
  Lib().gbzjj();
  Lib().gbzjj();
  TextOut text;
  EXPECT_EQ(Lib().ljsjk(u"qvxf", 2), 0);
  EXPECT_EQ(Lib().qlj(u"qvxf", 2, &text.out), 0);
  EXPECT_TRUE(text.assigned);
  EXPECT_EQ(Exec(AllowanceStatement("m100x60"), 1).result, 0);
  EXPECT_EQ(Lib().sflj(u"qvxf", 1, 2, 0, -1), 0);
  EXPECT_EQ(Lib().zxsql(nullptr, nullptr, 0, 0, 0, nullptr, 0, 0, 0, nullptr, 0, nullptr, nullptr,
                        nullptr, nullptr, nullptr, nullptr),
            0);
  EXPECT_EQ(Lib().cshzjj(nullptr, 0, 0, nullptr, 0, nullptr, 0, 0, 0, 0, 0, 0), 0);
  EXPECT_EQ(Lib().cshzjj(u"127.0.0.1", 70000, kDeployment, kIdentity, 1, u"", 1, -1, 3000, 1, 6, 1),
            0);
  EXPECT_EQ(Lib().cshzjj(u"127.0.0.1", server_->port(), kDeployment, kIdentity, 2, u"", 1, -1, 3000,
                         1, 6, 1),
            0)
      << "only link kind 1";
  EXPECT_EQ(Lib().fsxx(nullptr, 5, 0, nullptr, 1000, nullptr, nullptr), 0);
  Lib().gjzjj({}, {}, {}, {}, {}, {}, {});
  Lib().qxgjzjj();
  Lib().qxgjzjj();
  Lib().qxgjwjcs();
  // A closed port fails at once rather than at the time-out.
  const auto start = Clock::now();
  EXPECT_EQ(Open(1), 0);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));
}

// Database names and kinds other than ("qvxf", 2) are refused. An out object with a null context
// and all-null optional outputs are accepted. An unknown id (id + 100) fails, input bytes given
// with the statement make it fail, and a released id is gone.
TEST_F(MiddlewareTest, OutObjectsMayBeNullAndUnknownIdsFail) {
  ASSERT_EQ(Open(server_->port()), 1);
  ASSERT_NE(Lib().ljsjk(u"qvxf", 2), 0);
  EXPECT_EQ(Lib().ljsjk(u"other", 2), 0);
  EXPECT_EQ(Lib().ljsjk(u"qvxf", 1), 0);
  const int32_t id = Lib().qlj(u"qvxf", 2, nullptr);
  const std::u16string s = U16(AllowanceStatement("m100x60"));
  CLIENT_BYTES_OUT no_assign{nullptr, nullptr};
  EXPECT_EQ(Lib().zxsql(s.c_str(), u"qvxf", id, 1, 2, &no_assign, 0, -1, 10000, nullptr, 0, nullptr,
                        nullptr, nullptr, nullptr, nullptr, nullptr),
            1);
  EXPECT_EQ(Exec(AllowanceStatement("m100x60"), id + 100).result, 0);
  const uint8_t input[1] = {1};
  EXPECT_EQ(Lib().zxsql(s.c_str(), u"qvxf", id, 1, 2, nullptr, 0, -1, 10000, input, 1, nullptr,
                        nullptr, nullptr, nullptr, nullptr, nullptr),
            0);
  EXPECT_EQ(Lib().sflj(u"qvxf", id, 2, 0, -1), 1);
  EXPECT_EQ(Lib().sflj(u"qvxf", id, 2, 0, -1), 0) << "released once";
  EXPECT_EQ(Exec(AllowanceStatement("m100x60"), id).result, 0) << "a released id is gone";
}

// Sets a burst of three failed lookups and one a minute. The found code costs nothing, and the
// three unknown codes use up the burst. The next lookup is then refused, even for a found code,
// with a message about failed lookups. Usage statements are not counted, and the unknown codes
// never reach the log.
TEST_F(MiddlewareTest, FailedLookupsAreLimitedPerIdentity) {
  ServerOptions o;
  o.limits = "failed_lookups_per_identity_burst = 3\nfailed_lookups_per_identity_per_minute = 1\n";
  auto own = StartOwn(o);
  ASSERT_EQ(Open(own->process.port()), 1);
  ASSERT_NE(Lib().ljsjk(u"qvxf", 2), 0);
  const int32_t id = Lib().qlj(u"qvxf", 2, nullptr);
  EXPECT_EQ(Exec(AllowanceStatement("m100x60"), id).result, 1) << "a found code costs nothing";
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Exec(AllowanceStatement("unknown" + std::to_string(i)), id).result, 1);
  }
  const Execution limited = Exec(AllowanceStatement("m100x60"), id);
  EXPECT_EQ(limited.result, 0);
  EXPECT_NE(limited.message.find("failed lookups"), std::string::npos) << limited.message;
  EXPECT_EQ(Exec(UsageStatement("m100x60"), id).result, 1) << "only lookups are limited";
  const std::string log = own->process.Log();
  EXPECT_NE(log.find("audit: lookup refused"), std::string::npos);
  EXPECT_EQ(log.find("unknown0"), std::string::npos);
}

// With a 3 s idle limit, 5 s of quiet keep a session whose heartbeats run every second. The second
// Open turns heartbeats off, and then the session expires and the server logs it.
TEST_F(MiddlewareTest, HeartbeatKeepsAnIdleSessionAlive) {
  ServerOptions o;
  o.session_idle_seconds = 3;
  auto own = StartOwn(o);
  ASSERT_EQ(Open(own->process.port(), kDeployment, u"", 1, 1), 1);
  ASSERT_NE(Lib().ljsjk(u"qvxf", 2), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(5000));
  EXPECT_GT(Lib().qlj(u"qvxf", 2, nullptr), 0) << "heartbeats kept the session";

  ASSERT_EQ(Open(own->process.port(), kDeployment, u"", 0, 1), 1);
  ASSERT_NE(Lib().ljsjk(u"qvxf", 2), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(5000));
  EXPECT_EQ(Lib().qlj(u"qvxf", 2, nullptr), 0) << "without heartbeats it expired";
  EXPECT_NE(own->process.Log().find("session expired"), std::string::npos);
}

// Receiver 5: the sessions reported lost or closed.
std::atomic<int> sessions_lost{0};
// Counts receiver-5 notices whose first field is 0. The counter is a global atomic because this
// plain function runs on the library thread and has no context of its own.
void CountLost(void*, int64_t, int64_t, int64_t p3, int64_t) {
  if (reinterpret_cast<const CLIENT_EXEC_NOTICE*>(p3)->first == 0) ++sessions_lost;
}

// Counts overlapping matches too, because each search resumes one byte after the last hit.
int Occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The sum of the /metrics series of `name` whose labels hold `label`.
double Metric(int port, const std::string& name, const std::string& label) {
  // Sums the text lines of the form name{labels} value whose label text contains `label`, reading
  // the number after the last space. For example, lanzhou_statements_total{outcome="ok"} 3 adds 3.
  // A line without braces is not counted.
  std::istringstream page(HttpGet(port, "/metrics"));
  double sum = 0;
  for (std::string line; std::getline(page, line);) {
    if (line.rfind(name + "{", 0) == 0 && line.find(label) != std::string::npos) {
      sum += std::atof(line.substr(line.rfind(' ') + 1).c_str());
    }
  }
  return sum;
}

class SessionMoveTest : public MiddlewareTest {
 protected:
  // Two servers behind one address, as replicas behind a balancer: new connections reach
  // `first` until the balancer is pointed at `second`.
  struct Replicas {
    std::unique_ptr<OwnServer> first, second;
    std::unique_ptr<SourceProxy> balancer;
  };

  // Both replicas share the seeded file, and each has a metrics listener on a free port. The
  // balancer forwards to `first`. sessions_lost is a global shared by every test in the process,
  // so it is reset here.
  Replicas StartReplicas(const std::string& server_extra = "") {
    ServerOptions o;
    o.server_extra = server_extra;
    o.tables = "[metrics]\nlisten = \"127.0.0.1:0\"\n";
    Replicas r;
    r.first = StartOwn(o);
    r.second = StartOwn(o);
    r.balancer = std::make_unique<SourceProxy>(r.first->process.port(), "127.0.0.1");
    sessions_lost = 0;
    return r;
  }
};

// The session goes on through the same address, on the server the balancer leads to now:
// the caller's connection ids and their settings with it, the heartbeat moving it before
// any statement without telling the program it was lost.
TEST_F(SessionMoveTest, ASessionOutlivesTheServerItWasOpenedOn) {
  // Runs once with SIGKILL and once with an orderly Stop. In both, the heartbeat must reopen the
  // session on `second` within 4 s without receiver 5 being called.
  for (const bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "SIGKILL" : "SIGTERM");
    Replicas r = StartReplicas();
    ASSERT_EQ(Open(r.balancer->port(), kDeployment, u"", 1, 1), 1);
    Lib().gjzjj({}, {}, {}, {}, {CountLost, nullptr}, {}, {});
    ASSERT_NE(Lib().ljsjk(u"qvxf", 2), 0);
    const int32_t a = Lib().qlj(u"qvxf", 2, nullptr);
    const int32_t b = Lib().qlj(u"qvxf", 2, nullptr);
    // `a` gets its setting on first, and it must be given again on second before a's next
    // statement.
    ASSERT_EQ(Exec("set names gbk", a, 5).result, 1);
    ASSERT_EQ(Exec(AllowanceStatement("m100x60"), a).result, 1);

    r.balancer->SetTarget(r.second->process.port());
    if (killed) {
      r.first->process.Kill();
    } else {
      ASSERT_EQ(r.first->process.Stop(), 0);
    }
    EXPECT_TRUE(r.second->process.WaitForLog("session opened", 1, 4000))
        << "the heartbeat did not move the session";
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // more beats
    EXPECT_EQ(sessions_lost, 0) << "the program was told of a session that moved";

    const Execution usage = Exec(UsageStatement("m3rows"), a);
    EXPECT_EQ(usage.result, 1) << usage.message;
    EXPECT_EQ(usage.count, 3);
    EXPECT_EQ(Exec(AllowanceStatement("m3rows"), b).result, 1);
    // One session there, where `a` was given its setting again before its statement: three
    // statements ran there.
    EXPECT_EQ(Occurrences(r.second->process.Log(), "session opened"), 1);
    // Three statements ran on second: a's setting given again, a's usage lookup and b's allowance
    // lookup.
    EXPECT_EQ(Metric(r.second->process.MetricsPort(), "lanzhou_statements_total", "outcome=\"ok\""),
              3);
    EXPECT_EQ(Lib().sflj(u"qvxf", a, 2, 0, -1), 1);
    EXPECT_EQ(Exec(AllowanceStatement("m3rows"), a).result, 0) << "a released id is gone";

    // With no server to move to, the session is lost as before, and said so once.
    r.second->process.Kill();
    EXPECT_TRUE(WaitFor([] { return sessions_lost > 0; }, 10000));
    EXPECT_EQ(Exec(AllowanceStatement("m3rows"), b).result, 0);
    Lib().gbzjj();
  }
}

// A statement in flight when its server is lost runs again on the next one only when it
// cannot change data; a statement that could write is never sent twice, and the session
// still moves for the statements after it.
TEST_F(SessionMoveTest, OnlyAStatementThatCannotChangeDataRunsAgainAfterItsServerIsLost) {
  // The same lost call is made for three statements. The select runs again on the second server
  // and succeeds, while the insert and the select with into outfile, either of which could write,
  // fail. Heartbeats are off, so only the call itself moves the session. Second's log must hold no
  // refusal, which shows the writing statements were never sent there.
  const struct {
    std::string statement;
    int32_t result;
  } kCases[] = {
      {UsageStatement("m3rows"), 1},
      {"insert into InformationSheet (附加信息) values ('moved')", 0},
      {"select * from InformationSheet where 附加信息 = 'moved' into outfile '/tmp/moved'", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.statement);
    Replicas r = StartReplicas();
    ASSERT_EQ(Open(r.balancer->port(), kDeployment, u"", 0), 1);
    ASSERT_NE(Lib().ljsjk(u"qvxf", 2), 0);
    const int32_t id = Lib().qlj(u"qvxf", 2, nullptr);
    // first is paused so the statement reaches it and stays unanswered. The balancer already leads
    // to second when first is killed, so any resend goes there.
    r.first->process.Pause();  // the statement is sent, and not answered
    r.balancer->SetTarget(r.second->process.port());
    auto pending = std::async(std::launch::async, [&] { return Exec(c.statement, id, 1, 5000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    r.first->process.Kill();
    const Execution e = pending.get();
    EXPECT_EQ(e.result, c.result) << e.message;
    // The second server saw only what ran there: a refused statement leaves an audit line.
    EXPECT_EQ(r.second->process.Log().find("audit: statement refused"), std::string::npos);
    EXPECT_EQ(Exec(AllowanceStatement("m3rows"), id).result, 1);
    Lib().gbzjj();
  }
}

// A drain: /healthz answers 503 while calls still run; then calls are refused as not run,
// so that the client runs them elsewhere whatever they are; the server stops once its
// sessions are gone, and `--drain PID` returns then.
TEST_F(SessionMoveTest, ADrainedServerSendsItsSessionsElsewhereAndStops) {
  // drain_notice_seconds is 1: the drained server answers 503 on /healthz for that long, then
  // refuses calls as not run.
  Replicas r = StartReplicas("drain_notice_seconds = 1\ndrain_seconds = 20\n");
  const int metrics = r.first->process.MetricsPort();
  ASSERT_EQ(HttpGet(metrics, "/healthz"), "serving\n");
  ASSERT_EQ(Open(r.balancer->port(), kDeployment, u"", 0), 1);
  ASSERT_NE(Lib().ljsjk(u"qvxf", 2), 0);
  const int32_t id = Lib().qlj(u"qvxf", 2, nullptr);
  ASSERT_EQ(Exec("set names gbk", id, 5).result, 1);

  // Runs lanzhou-middleware --drain with first's PID. The test expects it to exit 0 within 20 s
  // once first has stopped.
  ChildProcess drain;
  ASSERT_TRUE(drain.Spawn(
      {BinDir() + "/lanzhou-middleware", "--drain", std::to_string(r.first->process.child().pid())},
      r.first->dir.File("drain.log")));
  ASSERT_TRUE(r.first->process.WaitForLog("draining: /healthz answers 503", 1, 5000));
  EXPECT_EQ(HttpGet(metrics, "/healthz"), "");
  EXPECT_EQ(Exec(AllowanceStatement("m100x60"), id).result, 1) << "calls run until they move";
  r.balancer->SetTarget(r.second->process.port());  // the balancer saw the 503

  ASSERT_TRUE(r.first->process.WaitForLog("calls are refused as not run", 1, 5000));
  // Refused before it ran, even a statement that could write runs on the next server.
  EXPECT_EQ(Exec("insert into InformationSheet (附加信息) values ('moved')", id).result, 0);
  EXPECT_TRUE(r.second->process.WaitForLog("audit: statement refused", 1, 1000));
  EXPECT_EQ(Exec(UsageStatement("m3rows"), id).count, 3);
  // There: the setting again, and the usage statement.
  EXPECT_EQ(Metric(r.second->process.MetricsPort(), "lanzhou_statements_total", "outcome=\"ok\""),
            2);

  EXPECT_EQ(drain.Wait(20000), 0);
  EXPECT_FALSE(r.first->process.child().Running());
  EXPECT_NE(r.first->process.Log().find("draining: no session left"), std::string::npos);
  Lib().gbzjj();
}

// Run only as the child of AClientThatVanishesMidCallLeaksNothing: holds a session with
// three connection ids and runs statements until it is killed.
TEST(ChildProcessTest, HoldsASessionUntilKilled) {
  // Started through /proc/self/exe filtered to this test. The two variables give the server port
  // and a file to write once the session, the database and three connection ids are held.
  // Heartbeats are off, and the loop never ends, so the child always ends by being killed.
  const char* port = std::getenv("LZ_CHILD_PORT");
  const char* ready = std::getenv("LZ_CHILD_READY");
  if (!port || !ready) GTEST_SKIP() << "runs only as a child of another test";
  ASSERT_EQ(Lib().cshzjj(u"127.0.0.1", std::atoi(port), kDeployment, u"vanishing+1", 1, u"", 1, 2,
                         3000, 0, 6, 1),
            1);
  ASSERT_NE(Lib().ljsjk(u"qvxf", 2), 0);
  int32_t id = 0;
  for (int i = 0; i < 3; ++i) id = Lib().qlj(u"qvxf", 2, nullptr);
  ASSERT_GT(id, 0);
  ASSERT_TRUE(WriteFileText(ready, "ready"));
  for (;;) Exec(UsageStatement("m70000"), id);
}

// Starts HoldsASessionUntilKilled as a child against `port` and waits until it holds its
// session.
void SpawnSessionHolder(int port, const TempDir& dir, ChildProcess* child) {
  // Polls the ready file every 20 ms for up to 20 s, and fails at once with the child's log if the
  // child exits first. Callers wrap this in ASSERT_NO_FATAL_FAILURE because an ASSERT here only
  // returns from this function.
  ASSERT_TRUE(child->Spawn(
      {"/proc/self/exe", "--gtest_filter=ChildProcessTest.*"}, dir.File("child.log"),
      {{"LZ_CHILD_PORT", std::to_string(port)}, {"LZ_CHILD_READY", dir.File("ready")}}));
  const auto until = Clock::now() + std::chrono::seconds(20);
  while (ReadFileText(dir.File("ready")).empty()) {
    ASSERT_TRUE(child->Running()) << ReadFileText(dir.File("child.log"));
    ASSERT_LT(Clock::now(), until);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// With a 4 s idle limit, the server must log the release of all three ids for the vanishing
// identity within 10 s after the kill. It must then serve a normal query.
TEST_F(MiddlewareTest, AClientThatVanishesMidCallLeaksNothing) {
  ServerOptions o;
  o.session_idle_seconds = 4;
  auto own = StartOwn(o);
  TempDir dir("lz-child");
  ChildProcess child;
  ASSERT_NO_FATAL_FAILURE(SpawnSessionHolder(own->process.port(), dir, &child));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // statements in flight
  child.Kill();
  // The server closes the session after its idle limit and releases its connection ids.
  const auto expire_until = Clock::now() + std::chrono::seconds(10);
  while (own->process.Log().find("identity=vanishing+1 released_connections=3") ==
         std::string::npos) {
    ASSERT_LT(Clock::now(), expire_until) << own->process.Log();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ExpectDemoQuery(own->process.port(), {"m100x60", 100, 60});
}

// A server without a free session made cshzjj fail like an unreachable one; the library
// now says why on receiver 5, also when the receivers are registered only after cshzjj (as
// the program does): RESOURCE_EXHAUSTED for capacity, PERMISSION_DENIED for a wrong integer.
TEST_F(MiddlewareTest, ASessionRefusedForCapacityIsReportedAsSuch) {
  // With max_sessions = 1 and the child holding that session, the test's open is refused.
  // Receivers are registered only after it and must still get (0, 8) on receiver 5. An open with
  // integer 528 gives (0, 7). The child is killed before unregistering, and there must be two
  // notices in all.
  ServerOptions o;
  o.server_extra = "max_sessions = 1\n";
  auto own = StartOwn(o);
  TempDir dir("lz-child");
  ChildProcess child;
  ASSERT_NO_FATAL_FAILURE(SpawnSessionHolder(own->process.port(), dir, &child));
  struct Seen {
    std::mutex mu;
    std::vector<std::pair<int, int>> session_notices;
  } seen;
  auto notify = [](void* r, int64_t p1, int64_t, int64_t p3, int64_t) {
    if (p1 != 5) return;
    auto* s = static_cast<Seen*>(r);
    const auto* n = reinterpret_cast<const CLIENT_EXEC_NOTICE*>(p3);
    std::lock_guard<std::mutex> lock(s->mu);
    s->session_notices.emplace_back(n->first, n->second);
  };
  const auto saw = [&](std::pair<int, int> notice) {
    const auto until = Clock::now() + std::chrono::seconds(5);
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(seen.mu);
        const auto& v = seen.session_notices;
        if (std::find(v.begin(), v.end(), notice) != v.end()) return true;
      }
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  const CLIENT_RECEIVER r{notify, &seen};
  constexpr int kResourceExhausted = 8;
  constexpr int kPermissionDenied = 7;

  EXPECT_EQ(Open(own->process.port()), 0);
  Lib().gjzjj(r, r, r, r, r, r, r);
  EXPECT_TRUE(saw({0, kResourceExhausted})) << "the server had no free session";
  EXPECT_EQ(Open(own->process.port(), 528), 0);
  EXPECT_TRUE(saw({0, kPermissionDenied})) << "a wrong integer is told apart";
  EXPECT_NE(own->process.Log().find("session refused: too many sessions"), std::string::npos);
  child.Kill();
  Lib().qxgjzjj();
  std::lock_guard<std::mutex> lock(seen.mu);
  EXPECT_EQ(seen.session_notices.size(), 2u) << "each failure is reported once";
}

// Stop must end the server with exit status 0 within 8 s while a session is open. The log then
// says stopped, and qlj fails.
TEST_F(MiddlewareTest, SigtermStopsTheServerCleanly) {
  auto own = StartOwn(ServerOptions());
  ASSERT_EQ(Open(own->process.port()), 1);
  ASSERT_NE(Lib().ljsjk(u"qvxf", 2), 0);
  const auto start = Clock::now();
  EXPECT_EQ(own->process.Stop(), 0);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(8));
  EXPECT_NE(own->process.Log().find("stopped"), std::string::npos);
  EXPECT_EQ(Lib().qlj(u"qvxf", 2, nullptr), 0);
}

TEST_F(MiddlewareTest, OnlyTheTenExportsAreVisible) {
  // Lists the dynamic symbols the library defines with nm -D. Each line reads "address type name",
  // and only text, data, bss and weak symbols count. The set must equal the ten exports exactly.
  FILE* p = popen(("nm -D --defined-only " + LibraryPath()).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::set<std::string> exported;
  char line[512];
  while (fgets(line, sizeof line, p)) {
    char type = 0;
    char name[400] = {0};
    if (std::sscanf(line, "%*s %c %399s", &type, name) == 2 &&
        (type == 'T' || type == 'D' || type == 'B' || type == 'W')) {
      exported.insert(name);
    }
  }
  pclose(p);
  const std::set<std::string> want = {"cshzjj", "gjzjj", "ljsjk", "qlj",     "zxsql",
                                      "sflj",   "fsxx",  "gbzjj", "qxgjzjj", "qxgjwjcs"};
  EXPECT_EQ(exported, want);
}

// The fixture files under server/testdata/recordsets are what the server sends today; the
// client's tests read the same files. LANZHOU_WRITE_FIXTURES=1 writes them afresh.
TEST_F(MiddlewareTest, RecordsetFixturesMatchTheServer) {
  ASSERT_EQ(Open(server_->port()), 1);
  ASSERT_NE(Lib().ljsjk(u"qvxf", 2), 0);
  const int32_t id = Lib().qlj(u"qvxf", 2, nullptr);
  const struct {
    const char* file;
    std::string statement;
  } fixtures[] = {
      {"allowance-m100x60.xml", AllowanceStatement("m100x60")},
      {"allowance-unknown-code.xml", AllowanceStatement("m404")},
      {"usage-m3rows.xml", UsageStatement("m3rows")},
      {"usage-hostile-code.xml", UsageStatement("m'岚舟\\测试&<>")},
      {"usage-m0rec-empty.xml", UsageStatement("m0rec")},
  };
  // Any value of the variable turns writing on. The file is then overwritten before the
  // comparison, so the comparison passes.
  const bool write = std::getenv("LANZHOU_WRITE_FIXTURES") != nullptr;
  for (const auto& f : fixtures) {
    SCOPED_TRACE(f.file);
    const Execution e = Exec(f.statement, id);
    ASSERT_EQ(e.result, 1);
    const std::string path = RecordsetFixture(f.file);
    if (write) {
      ASSERT_TRUE(WriteFileText(path, e.recordset));
    }
    EXPECT_EQ(ReadFileText(path), e.recordset);
  }
}

// The same query sequence on a real MariaDB server gives the same result sets, byte for byte.
TEST(MariadbTest, QuerySequenceAndHostileCodesOnMariadb) {
  // Skipped without a MariaDB install. Seeds through the middleware's seed command as root, then
  // checks that a second seed without --force exits 1 and keeps an added row. It then serves as a
  // user with SELECT only, whose password comes from an environment variable named in the config.
  if (!MariadbInstance::Available()) GTEST_SKIP() << "mariadb-server is not installed";
  setenv(CLIENT_CA_BUNDLE_VARIABLE, DemoCaBundle().c_str(), 1);  // the server's CA
  MariadbInstance mariadb;
  std::string error;
  ASSERT_TRUE(mariadb.Start(&error)) << error;
  ASSERT_TRUE(
      mariadb.Sql("CREATE DATABASE qvxf CHARACTER SET utf8mb4;\n"
                  "CREATE USER 'lanzhou'@'localhost' IDENTIFIED BY 'reader-secret';\n"
                  "GRANT SELECT ON qvxf.* TO 'lanzhou'@'localhost';\n",
                  &error))
      << error;

  TempDir dir("lz-mariadb-client");
  // Seed as root (socket authentication), serve as the read-only user.
  ServerOptions seed_options;
  seed_options.mariadb_database = "socket = \"" + mariadb.socket() + "\"\nuser = \"root\"\n";
  ASSERT_TRUE(WriteFileText(dir.File("seed.toml"), ServerConfigToml(seed_options)));
  ChildProcess seed;
  ASSERT_TRUE(
      seed.Spawn({BinDir() + "/lanzhou-middleware", "seed", "--config", dir.File("seed.toml")},
                 dir.File("seed.log")));
  ASSERT_EQ(seed.Wait(180000), 0) << ReadFileText(dir.File("seed.log"));
  // Seeding again without --force refuses and leaves the tables as they are: the row added
  // here is still there for the queries below (seed used to drop the tables without asking).
  ASSERT_TRUE(mariadb.Sql("INSERT INTO qvxf.zuidaxiaofei VALUES ('mkeep', 7);\n", &error)) << error;
  ChildProcess again;
  ASSERT_TRUE(
      again.Spawn({BinDir() + "/lanzhou-middleware", "seed", "--config", dir.File("seed.toml")},
                  dir.File("seed-again.log")));
  EXPECT_EQ(again.Wait(60000), 1);
  EXPECT_NE(ReadFileText(dir.File("seed-again.log"))
                .find("the database qvxf already has the tables InformationSheet, zuidaxiaofei; "
                      "--force replaces it"),
            std::string::npos)
      << ReadFileText(dir.File("seed-again.log"));

  ServerProcess server(dir.path());
  ServerOptions o;
  o.mariadb_database = "socket = \"" + mariadb.socket() +
                       "\"\nuser = \"lanzhou\"\npassword_env = \"LZ_TEST_DB_PASSWORD\"\n";
  // The password reaches the server only through its environment, and the log is checked for it at
  // the end.
  o.env["LZ_TEST_DB_PASSWORD"] = "reader-secret";
  ASSERT_TRUE(server.Start(o, &error)) << error;
  for (const DemoExpectation& d : kDemo) ExpectDemoQuery(server.port(), d);

  // Hostile codes and refused statements, as on SQLite.
  ASSERT_EQ(Open(server.port()), 1);
  ASSERT_NE(Lib().ljsjk(u"qvxf", 2), 0);
  const int32_t id = Lib().qlj(u"qvxf", 2, nullptr);
  for (const std::string& code : kHostileCodes) {
    SCOPED_TRACE(code);
    const Execution a = Exec(AllowanceStatement(code), id);
    ASSERT_EQ(a.result, 1) << a.message;
    EXPECT_EQ(Parse(a.recordset).records, 0);
  }
  EXPECT_EQ(Exec("select * from zuidaxiaofei where 附加信息 ='' or '1'='1'", id).result, 0);
  EXPECT_EQ(Exec("drop table zuidaxiaofei", id).result, 0);
  EXPECT_EQ(Parse(Exec(UsageStatement("m100x60"), id).recordset).records, 60);
  EXPECT_EQ(Parse(Exec(AllowanceStatement("mkeep"), id).recordset).records, 1);

  // Byte-identical to the fixtures that the SQLite server produced.
  EXPECT_EQ(Exec(AllowanceStatement("m100x60"), id).recordset,
            ReadFileText(RecordsetFixture("allowance-m100x60.xml")));
  EXPECT_EQ(Exec(UsageStatement("m3rows"), id).recordset,
            ReadFileText(RecordsetFixture("usage-m3rows.xml")));
  EXPECT_EQ(Exec(AllowanceStatement("m404"), id).recordset,
            ReadFileText(RecordsetFixture("allowance-unknown-code.xml")));
  Lib().gbzjj();
  EXPECT_EQ(server.Log().find("reader-secret"), std::string::npos) << "a password was logged";
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace lanzhou::testing
