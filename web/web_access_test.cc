/*
 * Drives the web access object end to end against one local HTTPS server, shared by the whole
 * suite, whose demo CA is trusted before each test. Most tests go through Send, which takes
 * designated fields for the request's arguments, and read what the server echoed back through
 * ReadEcho. A few tests build the object directly to pass a byte body, a progress subscriber or
 * upload files. The cases cover method codes; header, body, cookie and encoding arguments;
 * redirect chains and their bounds; size limits; progress and abort; certificate checks; and
 * multipart naming.
 */
#include "web/web_access.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "testing/demo_services.h"
#include "testing/paths.h"
#include "testing/shell.h"
#include "testing/temp_dir.h"
#include "web/multipart.h"
#include "web/testing/web_test_util.h"

namespace {

using lanzhou::W;
using lanzhou::WideToUtf8;
using lanzhou::testing::LocalHttpsServer;
using lanzhou::testing::PkiDir;
using lanzhou::testing::ReadEcho;
using lanzhou::testing::RunProgram;
using lanzhou::testing::Send;
using lanzhou::testing::TempDir;
using lanzhou::testing::TrustDemoCa;
using lanzhou::testing::UnusedLoopbackPort;

class WebAccessTest : public ::testing::Test {
 protected:
  // The server is created before the first test and deleted after the last, so every test talks to
  // the same port.
  static void SetUpTestSuite() { server_ = new LocalHttpsServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Every request verifies the peer, so the CA that signed the server's certificate has to be
  // trusted first. A port of 0 means the server never started, and the test stops there.
  void SetUp() override {
    TrustDemoCa();
    ASSERT_NE(server_->port(), 0) << "the local HTTPS server did not start";
  }
  // Builds a URL for the given path on the shared server.
  static CWString Url(const std::string& path) { return lanzhou::testing::Url(*server_, path); }

  static LocalHttpsServer* server_;
};
LocalHttpsServer* WebAccessTest::server_ = nullptr;

TEST_F(WebAccessTest, MethodCodesSendTheirMethodAndUnknownCodesSendGet) {
  // Codes 9 and -1 lie outside the method enum and must fall back to GET. HEAD, code 2, is checked
  // on its own, because its response has no echo body to read.
  const struct {
    std::int32_t code;
    const char* method;
  } cases[] = {{0, "GET"},   {1, "POST"},    {3, "PUT"},   {4, "OPTIONS"}, {5, "DELETE"},
               {6, "TRACE"}, {7, "CONNECT"}, {8, "PATCH"}, {9, "GET"},     {-1, "GET"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const auto r = Send({.url = Url("/test/echo"), .method = c.code});
    EXPECT_EQ(r.status_code, 200);
    EXPECT_EQ(ReadEcho(r.body).method, c.method);
  }
}

// The fields route answers with a 5-byte body, so HEAD still reports content length 5 while the
// body stays empty. The first header line is the status line, with its CRLF kept.
TEST_F(WebAccessTest, HeadFillsHeadersAndLeavesTheBodyEmpty) {
  const auto r = Send({.url = Url("/test/fields"), .method = lanzhou::kMethodHead});
  EXPECT_EQ(r.status_code, 200);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(r.content_type, u"text/plain; charset=utf-8");
  EXPECT_EQ(r.content_length, 5);
  ASSERT_FALSE(r.header_lines.empty());
  EXPECT_EQ(r.header_lines[0], u"HTTP/1.1 200 OK\r\n");
}

TEST_F(WebAccessTest, RequestHeadersAreSentOnlyWhenGiven) {
  const auto given = ReadEcho(
      Send({.url = Url("/test/echo"),
            .headers = rg_WenBenShuZuLei{u"X-Lanzhou: 岚舟", u"User-Agent: lanzhou-test/1"}})
          .body);
  EXPECT_EQ(given.Header("x-lanzhou"), "岚舟");
  EXPECT_EQ(given.Header("user-agent"), "lanzhou-test/1");

  // An absent list and a present but empty list must both send no extra header lines.
  for (const auto& headers :
       {std::optional<rg_WenBenShuZuLei>(), std::optional(rg_WenBenShuZuLei{})}) {
    const auto none = ReadEcho(Send({.url = Url("/test/echo"), .headers = headers}).body);
    ASSERT_TRUE(none.parsed);
    EXPECT_FALSE(none.Has("x-lanzhou"));
    EXPECT_FALSE(none.Has("user-agent"));  // libcurl sends no user agent of its own
  }
}

TEST_F(WebAccessTest, AcceptedEncodingsAbsentEmptyOrGiven) {
  // With accept_encoding absent, no Accept-Encoding header is sent, so the gzip route answers
  // unencoded and no content encoding is reported.
  const auto absent = Send({.url = Url("/test/gzip"), .accept_encoding = std::nullopt});
  EXPECT_EQ(absent.content_encoding, u"");
  EXPECT_FALSE(ReadEcho(Send({.url = Url("/test/echo"), .accept_encoding = std::nullopt}).body)
                   .Has("accept-encoding"));

  // Empty: libcurl offers what it can decode and hands back the decoded body.
  const auto every = Send({.url = Url("/test/gzip"), .accept_encoding = CWString()});
  EXPECT_EQ(every.content_encoding, u"gzip");
  // The body fetched with every encoding offered must equal the one fetched unencoded, which shows
  // libcurl decoded the gzip body before returning it.
  EXPECT_EQ(rg_UTF8DaoWenBen(every.body), rg_UTF8DaoWenBen(absent.body));
  EXPECT_EQ(rg_UTF8DaoWenBen(every.body).substr(0, 6), u"压缩的正文。");
  const std::string offered =
      ReadEcho(Send({.url = Url("/test/echo"), .accept_encoding = CWString()}).body)
          .Header("accept-encoding");
  EXPECT_NE(offered.find("gzip"), std::string::npos) << offered;

  // A given encoding list is sent exactly as written.
  EXPECT_EQ(ReadEcho(Send({.url = Url("/test/echo"), .accept_encoding = u"identity"}).body)
                .Header("accept-encoding"),
            "identity");
}

TEST_F(WebAccessTest, TextBodyAbsentEmptyOrGiven) {
  // Method 1 is POST. With the body absent the request carries no Content-Length at all.
  const auto absent = ReadEcho(Send({.url = Url("/test/echo"), .method = 1}).body);
  EXPECT_FALSE(absent.Has("content-length"));
  EXPECT_EQ(absent.body, "");

  const auto empty = ReadEcho(Send({.url = Url("/test/echo"), .method = 1, .body = u""}).body);
  // An empty but present body still sends Content-Length 0.
  EXPECT_EQ(empty.Header("content-length"), "0");

  const auto given =
      ReadEcho(Send({.url = Url("/test/echo"), .method = 1, .body = u"附加码=m1"}).body);
  EXPECT_EQ(given.body, "附加码=m1");
  // The length counts the UTF-8 bytes of the text, not its UTF-16 units, because a text body is
  // sent as UTF-8.
  EXPECT_EQ(given.Header("content-length"), std::to_string(std::string("附加码=m1").size()));
}

TEST_F(WebAccessTest, ByteBodyIsSentWithItsZeroBytes) {
  rg_WangLaoFangWenLei access;
  // The zero byte in the middle must not end the body early: Content-Length must be 3, not 1.
  const CByteBuffer bytes = {'a', 0, 'b'};
  const auto r = access.rg_FangWenZiJieJi(Url("/test/echo"), 1, bytes, std::nullopt, u"",
                                          std::nullopt, u"", u"", u"", 60000);
  EXPECT_EQ(ReadEcho(r.body).Header("content-length"), "3");
}

TEST_F(WebAccessTest, CookieArgumentIsSentAsTheCookieHeader) {
  EXPECT_EQ(ReadEcho(Send({.url = Url("/test/echo"), .cookie = u"a=1; b=2"}).body).Header("cookie"),
            "a=1; b=2");
  EXPECT_FALSE(ReadEcho(Send({.url = Url("/test/echo")}).body).Has("cookie"));
}

TEST_F(WebAccessTest, RedirectChainCollectsEveryCookieAndTheLastLocation) {
  // /test/redirect/3 makes three hops before the final answer, and each response sets one cookie.
  const auto r = Send({.url = Url("/test/redirect/3")});
  EXPECT_EQ(r.status_code, 200);
  EXPECT_EQ(r.redirect_count, 3);
  // Set-Cookie values from all four responses are kept in arrival order, with their attributes.
  EXPECT_EQ(r.cookies, (rg_WenBenShuZuLei{u"hop3=3; Path=/", u"hop2=2; Path=/", u"hop1=1; Path=/",
                                          u"final=1"}));
  // location holds the last Location header seen: the one that led to the final response.
  EXPECT_EQ(r.location, u"/test/redirect/0");
  // Cookies are collected, never sent back: libcurl keeps no cookie store.
  EXPECT_EQ(rg_UTF8DaoWenBen(r.body), u"end cookie=");
  // Counting four status lines shows that header_lines spans every response of the chain, not only
  // the last one.
  int status_lines = 0;
  for (const CWString& line : r.header_lines.items()) {
    if (line.rfind(u"HTTP/1.1 ", 0) == 0) ++status_lines;
  }
  EXPECT_EQ(status_lines, 4);
}

// A server that redirects forever must not hold the caller forever.
TEST_F(WebAccessTest, EndlessRedirectsStopAtTheBound) {
  // Once kMaxRedirects hops are used up, the last 302 is returned as it is, with its Location
  // still pointing back at the loop.
  const auto r = Send({.url = Url("/test/loop")});
  EXPECT_EQ(r.redirect_count, lanzhou::kMaxRedirects);
  EXPECT_EQ(r.status_code, 302);
  EXPECT_EQ(r.location, u"/test/loop");
}

// A redirect may lead only to http or https; a file or another scheme is not followed.
TEST_F(WebAccessTest, RedirectToAnotherSchemeIsNotFollowed) {
  for (const char* scheme : {"file", "ftp", "gopher"}) {
    SCOPED_TRACE(scheme);
    // The 302 is reported with its foreign-scheme Location, but no body comes back.
    const auto r = Send({.url = Url(std::string("/test/to/") + scheme)});
    EXPECT_EQ(r.status_code, 302);
    EXPECT_EQ(WideToUtf8(r.location).rfind(std::string(scheme) + ":", 0), 0u);
    EXPECT_TRUE(r.body.empty()) << WideToUtf8(rg_UTF8DaoWenBen(r.body));
  }
}

// A redirect never lowers a request's protection: from https only to https. Refused, the
// request fails like a network error and nothing of the plain server reaches the caller.
TEST_F(WebAccessTest, RedirectNeverLeadsFromHttpsToPlainHttp) {
  // The plain server serves a recognisable config text. If an https request ever followed a
  // redirect to it, that text would appear in the body.
  TempDir plain_root;
  plain_root.Write("config.txt", "中间件服务器IP=6.6.6.6哈哈");
  LocalHttpsServer plain({.root = plain_root.path(), .plain = true});
  ASSERT_NE(plain.port(), 0);
  // Builds a URL on `from` whose goto route redirects to `to`.
  const auto via = [](const LocalHttpsServer& from, const CWString& to) {
    return lanzhou::testing::Url(from, "/test/goto?to=") + to;
  };
  // The capital-letter cases overwrite the leading "https" (5 characters) or "http" (4 characters)
  // of the built URL with upper case, so the scheme must be recognised in any letter case.
  const struct {
    const char* name;
    CWString url;
    bool followed;
  } cases[] = {
      {"https to http", via(*server_, lanzhou::testing::Url(plain, "/config.txt")), false},
      {"https to http, scheme in capitals",
       via(*server_, u"HTTP://localhost:" + W(std::to_string(plain.port())) + u"/config.txt"),
       false},
      {"HTTPS in capitals to http",
       u"HTTPS" + via(*server_, lanzhou::testing::Url(plain, "/config.txt")).substr(5), false},
      {"https to https", via(*server_, Url("/test/echo")), true},
      {"http to http", via(plain, lanzhou::testing::Url(plain, "/test/echo")), true},
      {"HTTP in capitals to http",
       u"HTTP" + via(plain, lanzhou::testing::Url(plain, "/test/echo")).substr(4), true},
      {"http to https", via(plain, Url("/test/echo")), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = Send({.url = c.url});
    if (c.followed) {
      EXPECT_EQ(r.status_code, 200);
      EXPECT_TRUE(ReadEcho(r.body).parsed);
    } else {
      // A refused redirect keeps the 302 status but returns no body, the same as a network error.
      EXPECT_EQ(r.status_code, 302);
      EXPECT_TRUE(r.body.empty()) << WideToUtf8(rg_UTF8DaoWenBen(r.body));
    }
  }
}

// A response keeps at most kMaxBodyBytes of body and kMaxHeaderBytes of header lines: a
// server that sends more, announced or streamed, packed small and decoded large, or spread
// over a redirect chain, makes the request fail like a network error instead of filling
// the memory.
TEST_F(WebAccessTest, ResponseBeyondTheBoundsFailsLikeANetworkError) {
  // A response of exactly the bound keeps all of its bytes. One byte more empties the body,
  // whether announced in Content-Length (bytes) or streamed without it (stream), as does a gzip
  // body that is small on the wire but decodes past the bound.
  const std::size_t bound = lanzhou::kMaxBodyBytes;
  const std::string over = std::to_string(bound + 1);
  // The header bound counts every hop of a redirect chain: six fat redirects stay under
  // kMaxHeaderBytes and deliver "end", while seven exceed it.
  const struct {
    std::string path;
    std::size_t body_size;
  } cases[] = {
      {"/test/bytes/" + std::to_string(bound), bound},
      {"/test/stream/" + std::to_string(bound), bound},
      {"/test/bytes/" + over, 0},
      {"/test/stream/" + over, 0},
      {"/test/stream/" + std::to_string(8 * bound), 0},
      {"/test/gzip-bomb/" + over, 0},
      {"/test/fat-redirect/6", 3},  // about 240 KB of header lines: "end"
      {"/test/fat-redirect/7", 0},  // about 280 KB
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto r = Send({.url = Url(c.path)});
    EXPECT_EQ(r.body.size(), c.body_size);
  }
}

// An exception from a progress subscriber must not unwind through libcurl (which would end
// the process): it aborts the transfer, and the object can still be used and destroyed.
TEST_F(WebAccessTest, ThrowingProgressSubscriberAbortsOnlyTheTransfer) {
  struct Thrower {
    static std::int64_t Handle(void*, void*, std::int32_t, const rg_EventValues&) {
      // Throws on the very first progress call, from inside libcurl's transfer.
      throw std::runtime_error("subscriber failed");
    }
  };
  Thrower thrower;
  // The target wraps the local thrower. It is detached and released only after the access object's
  // scope ends, so it outlives every delivery.
  rg_ShiJianMuBiao* target = rg_ShiJianMuBiao::Create(&thrower);
  {
    rg_WangLaoFangWenLei access;
    access.progress_event().Wire(&Thrower::Handle, target);
    const auto r =
        access.rg_FangWen(Url("/test/bytes/" + std::to_string(lanzhou::kMaxBodyBytes)), 0,
                          std::nullopt, std::nullopt, u"", std::nullopt, u"", u"", u"", 60000);
    // The abort leaves the body short of the full download.
    EXPECT_LT(r.body.size(), lanzhou::kMaxBodyBytes);
    // Wiring a null handler takes the thrower off, so the second request on the same object must
    // complete normally.
    access.progress_event().Wire(nullptr, target);
    const auto again = access.rg_FangWen(Url("/test/echo"), 0, std::nullopt, std::nullopt, u"",
                                         std::nullopt, u"", u"", u"", 60000);
    EXPECT_TRUE(ReadEcho(again.body).parsed);
  }
  target->Detach();
  target->Release();
}

TEST_F(WebAccessTest, NamedHeaderFieldsAreFilled) {
  // With no encoding offered, the body arrives as the server sent it, and the named fields are
  // filled from the response's header lines.
  const auto r = Send({.url = Url("/test/fields"), .accept_encoding = std::nullopt});
  EXPECT_EQ(r.status_code, 200);
  EXPECT_EQ(rg_UTF8DaoWenBen(r.body), u"hello");
  EXPECT_EQ(r.content_type, u"text/plain; charset=utf-8");
  EXPECT_EQ(r.content_md5, u"XUFAKrxLKna5cZ2REBfFkg==");
  EXPECT_EQ(r.content_encoding, u"identity");
  EXPECT_EQ(r.content_length, 5);  // the value was sent with blanks around it
  // total_time_us is counted in microseconds, so a completed transfer reports more than 0.
  EXPECT_GT(r.total_time_us, 0);
  EXPECT_TRUE(r.location.empty());
}

TEST_F(WebAccessTest, LowerCaseHeaderNameNamesNoField) {
  // The server sends its content type under a lower-case name. The named field stays empty, yet
  // the raw line is still kept in header_lines.
  const auto r = Send({.url = Url("/test/lowercase")});
  EXPECT_EQ(r.status_code, 200);
  EXPECT_EQ(r.content_type, u"");
  bool seen = false;
  for (const CWString& line : r.header_lines.items())
    seen |= line == u"content-type: text/html\r\n";
  EXPECT_TRUE(seen);
}

TEST_F(WebAccessTest, StatusCodeOfAnErrorPageAndOfNoResponse) {
  // An error status still returns its page body. Only a transfer that got no response reports
  // status 0.
  const auto missing = Send({.url = Url("/test/status/404")});
  EXPECT_EQ(missing.status_code, 404);
  EXPECT_EQ(rg_UTF8DaoWenBen(missing.body), u"status 404");

  // A loopback port with nothing listening gives a refused connection.
  const auto refused =
      Send({.url = W("https://127.0.0.1:" + std::to_string(UnusedLoopbackPort()) + "/x")});
  EXPECT_EQ(refused.status_code, 0);
  EXPECT_TRUE(refused.body.empty());
}

TEST_F(WebAccessTest, TimeOutEndsATransferTheServerNeverAnswers) {
  // timeout_ms bounds the whole transfer, so a server that never answers leaves status 0 and no
  // body after about one second.
  const auto r = Send({.url = Url("/test/hang"), .timeout_ms = 1000});
  EXPECT_EQ(r.status_code, 0);
  EXPECT_TRUE(r.body.empty());
}

// Records progress values; asks for an abort once `abort_after` bytes have arrived.
struct ProgressProbe {
  std::int64_t calls = 0;
  std::int64_t last_downloaded = 0;
  // -1 never aborts; 0 or more aborts once that many bytes have been downloaded.
  std::int64_t abort_after = -1;

  static std::int64_t Handle(void* target, void* /*source*/, std::int32_t /*tag*/,
                             const rg_EventValues& v) {
    auto* self = static_cast<ProgressProbe*>(target);
    ++self->calls;
    // v[1] is the downloaded count, following the event's value order.
    self->last_downloaded = v[1];
    // A nonzero result asks the transfer to abort.
    return self->abort_after >= 0 && v[1] >= self->abort_after ? 1 : 0;
  }
};

TEST_F(WebAccessTest, ProgressReachesTheSubscriberAndCanAbort) {
  // kSize equals kMaxBodyBytes, the largest body still kept whole.
  constexpr std::int64_t kSize = 4 * 1024 * 1024;
  // With -1 the full download must arrive, and the last reported count must equal its size. With 1
  // the first report with any bytes aborts, so the body comes back shorter.
  for (const std::int64_t abort_after : {std::int64_t{-1}, std::int64_t{1}}) {
    SCOPED_TRACE(abort_after);
    ProgressProbe probe;
    probe.abort_after = abort_after;
    rg_ShiJianMuBiao* target = rg_ShiJianMuBiao::Create(&probe);
    rg_WangYeFangWenXiangYingLei r;
    {
      rg_WangLaoFangWenLei access;
      access.progress_event().Wire(&ProgressProbe::Handle, target);
      r = access.rg_FangWen(Url("/test/bytes/" + std::to_string(kSize)), 0, std::nullopt,
                            std::nullopt, u"", std::nullopt, u"", u"", u"", 60000);
    }
    target->Detach();
    target->Release();
    EXPECT_GT(probe.calls, 0);
    if (abort_after < 0) {
      EXPECT_EQ(static_cast<std::int64_t>(r.body.size()), kSize);
      EXPECT_EQ(probe.last_downloaded, kSize);
    } else {
      EXPECT_LT(static_cast<std::int64_t>(r.body.size()), kSize);
    }
  }
}

TEST_F(WebAccessTest, UntrustedOrMisnamedCertificatesAreRefused) {
  TempDir dir;
  // Both certificates are made fresh in a temporary directory: one that does not chain to the
  // trusted CA, and one that does but names another host.
  const std::string d = dir.path();
  // A self-signed certificate for the right name, and one signed by the trusted CA for
  // another name.
  ASSERT_EQ(RunProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                        "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout",
                        d + "/self.key", "-out", d + "/self.crt"}),
            0);
  ASSERT_EQ(RunProgram({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-subj", "/CN=elsewhere.test", "-keyout", d + "/other.key",
                        "-out", d + "/other.csr"}),
            0);
  // The extension file gives the CA-signed certificate elsewhere.test as its only subject name, so
  // the localhost check must fail.
  dir.Write("other.ext", "subjectAltName=DNS:elsewhere.test\n");
  ASSERT_EQ(
      RunProgram({"openssl", "x509", "-req", "-in", d + "/other.csr", "-CA", PkiDir() + "/ca.crt",
                  "-CAkey", PkiDir() + "/ca.key", "-CAcreateserial", "-CAserial", d + "/ca.srl",
                  "-days", "2", "-extfile", d + "/other.ext", "-out", d + "/other.crt"}),
      0);
  // Either server must make the transfer fail with status 0 and no body, so the chain and the host
  // name are each checked on their own.
  for (const std::string name : {"self", "other"}) {
    SCOPED_TRACE(name);
    LocalHttpsServer bad({.cert = d + "/" + name + ".crt", .key = d + "/" + name + ".key"});
    ASSERT_NE(bad.port(), 0);
    const auto r = Send({.url = lanzhou::testing::Url(bad, "/qvcjshuju/qvcjwzgg.txt")});
    EXPECT_EQ(r.status_code, 0);
    EXPECT_TRUE(r.body.empty());
  }
}

TEST_F(WebAccessTest, MultipartUploadNamesPartsAndEscapesFileNames) {
  TempDir dir;
  dir.Write("first.txt", "one");
  // A space and non-ASCII characters in the names check that upload file names are sent
  // percent-encoded, as the expected strings show.
  dir.Write("a b.txt", "two");
  dir.Write("附件.txt", "three");
  const rg_WenBenShuZuLei files = {W(dir.File("first.txt")), W(dir.File("a b.txt")),
                                   W(dir.File("附件.txt"))};
  rg_WangLaoFangWenLei access;
  const auto r = access.rg_FangWen(Url("/test/echo"), 1, std::nullopt, std::nullopt, u"",
                                   std::nullopt, u"", u"", u"", 60000, files);
  const std::string body = ReadEcho(r.body).body;
  // Without part names the parts are called file, file-1 and file-2 in order. Each carries the
  // default form content type, hence exactly three matches below.
  for (const char* expected :
       {"name=\"file\"; filename=\"first.txt\"", "name=\"file-1\"; filename=\"a%20b.txt\"",
        "name=\"file-2\"; filename=\"%E9%99%84%E4%BB%B6.txt\"", "one", "two", "three"}) {
    EXPECT_NE(body.find(expected), std::string::npos) << expected << "\n" << body;
  }
  std::size_t types = 0;
  for (std::size_t at = 0;
       (at = body.find("Content-Type: application/x-www-form-urlencoded", at)) != std::string::npos;
       ++at) {
    ++types;
  }
  EXPECT_EQ(types, 3u);

  rg_WangLaoFangWenLei named;
  // Names and types with one entry per file replace the defaults.
  const auto r2 =
      named.rg_FangWen(Url("/test/echo"), 1, std::nullopt, std::nullopt, u"", std::nullopt, u"",
                       u"", u"", 60000, files, rg_WenBenShuZuLei{u"x", u"y", u"z"},
                       rg_WenBenShuZuLei{u"text/plain", u"text/csv", u"text/html"});
  const std::string body2 = ReadEcho(r2.body).body;
  for (const char* expected :
       {"name=\"x\"", "name=\"y\"", "name=\"z\"", "Content-Type: text/csv"}) {
    EXPECT_NE(body2.find(expected), std::string::npos) << expected << "\n" << body2;
  }
}

TEST(UploadFileName, IsTheLastPathComponent) {
  // UploadFileName keeps what follows the last slash or backslash. A path ending in a separator
  // gives an empty name, and a bare name comes back unchanged.
  EXPECT_EQ(lanzhou::UploadFileName(u"/tmp/x/a.txt"), u"a.txt");
  EXPECT_EQ(lanzhou::UploadFileName(u"C:\\dir\\b.txt"), u"b.txt");
  EXPECT_EQ(lanzhou::UploadFileName(u"plain"), u"plain");
  EXPECT_EQ(lanzhou::UploadFileName(u"/tmp/dir/"), u"");
}

}  // namespace
