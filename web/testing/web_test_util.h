// Helpers shared by the web tests: one request with the common defaults, and the echo
// endpoint's reply read back.
#pragma once

#include <rapidjson/document.h>

#include <map>
#include <optional>
#include <string>

#include "deploy/deployment.h"
#include "testing/demo_services.h"
#include "testing/paths.h"
#include "web/text_helpers.h"
#include "web/web_access.h"

namespace lanzhou::testing {

struct Request {
  CWString url{};
  std::int32_t method = kMethodGet;
  std::optional<CWString> body{};
  std::optional<rg_WenBenShuZuLei> headers{};
  CWString cookie{};
  std::optional<CWString> accept_encoding = CWString();
  std::int32_t timeout_ms = 60000;
};

inline rg_WangYeFangWenXiangYingLei Send(const Request& r) {
  rg_WangLaoFangWenLei access;
  return access.rg_FangWen(r.url, r.method, r.body, r.headers, r.cookie, r.accept_encoding, u"",
                           u"", u"", r.timeout_ms);
}

// `server`'s address followed by `path`, as the web functions take it.
inline CWString Url(const LocalHttpsServer& server, const std::string& path) {
  return Utf8ToWide(server.Url(path));
}

// The echo endpoint's view of a request.
struct Echo {
  std::string method;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  bool parsed = false;

  bool Has(const std::string& name) const { return headers.count(name) != 0; }
  std::string Header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

inline Echo ReadEcho(const CByteBuffer& body) {
  Echo echo;
  rapidjson::Document d;
  const std::string text(body.begin(), body.end());
  if (d.Parse(text.c_str()).HasParseError() || !d.IsObject()) return echo;
  echo.parsed = true;
  echo.method = d["method"].GetString();
  echo.body = d["body"].GetString();
  for (const auto& m : d["headers"].GetObject()) {
    echo.headers[m.name.GetString()] = m.value.GetString();
  }
  return echo;
}

// Points the deployment's CA bundle at the demo CA of this build folder.
inline void TrustDemoCa() {
  Deployment d = CurrentDeployment();
  d.ca_bundle = PkiDir() + "/ca.crt";
  SetDeployment(d);
}

}  // namespace lanzhou::testing
