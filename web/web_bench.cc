// Benchmarks of the text helpers, the note cleaning, the JSON lookup and one request
// against the local HTTPS server (a fresh object per request, handshake included, as the
// program makes them).
#include <benchmark/benchmark.h>

#include "deploy/deployment.h"
#include "testing/demo_services.h"
#include "testing/paths.h"
#include "web/json_lookup.h"
#include "web/shared_note.h"
#include "web/text_helpers.h"
#include "web/web_access.h"

namespace {

using lanzhou::W;

// A configuration-like text of about `lines` lines with the fields near the end.
CWString ConfigText(int lines) {
  // The marker fields sit after all filler lines, so the search scans the whole text.
  CWString text;
  for (int i = 0; i < lines; ++i) text += u"说明行 Lorem ipsum dolor sit amet 0123456789\r\n";
  return text + u"中间件服务器IP=127.0.0.1哈哈\r\n服务器端口号=7000嘿嘿\r\n";
}

void BM_TextBetweenMarkers(benchmark::State& state) {
  const CWString text = ConfigText(static_cast<int>(state.range(0)));
  const rg_WenBenChuLiLei_n helper;
  for (auto _ : state) {
    benchmark::DoNotOptimize(helper.rg_QuZhongJianWenBen(text, u"中间件服务器IP=", u"哈哈"));
  }
  // Bytes processed count two per UTF-16 unit of the input.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size() * 2));
}
// 10 and 1000 filler lines compare a short text with a long one.
BENCHMARK(BM_TextBetweenMarkers)->Arg(10)->Arg(1000);

void BM_ReplaceAll(benchmark::State& state) {
  CWString html;
  for (int i = 0; i < state.range(0); ++i)
    html += u"<div>第" + lanzhou::DecimalText(i) + u"行</div>";
  for (auto _ : state) {
    // The copy is rebuilt each round, so every iteration replaces text in the same input.
    CWString copy = html;
    rg_ZiWenBenTiHuan(copy, u"<div>", u"");
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(html.size() * 2));
}
BENCHMARK(BM_ReplaceAll)->Arg(10)->Arg(10000);

void BM_NoteFromPage(benchmark::State& state) {
  std::string note;
  for (int i = 0; i < state.range(0); ++i)
    note += "\\u003Cp>第" + std::to_string(i) + "行\\u003C/p>";
  const CWString page =
      W("<script>window.syncData = {\"shareInfo\":{\"note_list\":[{\"html_content\":\"" + note +
        "\"}]}};\r\n</script><script>");
  for (auto _ : state) benchmark::DoNotOptimize(lanzhou::SharedNoteTextFromPage(page));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(page.size() * 2));
}
BENCHMARK(BM_NoteFromPage)->Arg(10)->Arg(1000);

void BM_JsonParseAndLookup(benchmark::State& state) {
  const CWString text =
      W(R"({"shareInfo":{"note_list":[{"html_content":"中间件服务器IP=1哈哈"}]}})");
  for (auto _ : state) {
    // Parsing sits inside the loop, so each round measures one parse plus one path lookup.
    rg_JSONLei_TX json;
    json.rg_JieXi(text);
    benchmark::DoNotOptimize(json.rg_QuWenBen(u"/shareInfo/note_list/0/html_content"));
  }
}
BENCHMARK(BM_JsonParseAndLookup);

void BM_HttpsRequest(benchmark::State& state) {
  lanzhou::testing::LocalHttpsServer server;
  if (server.port() == 0) {
    state.SkipWithError("the local HTTPS server did not start");
    return;
  }
  // Pointing the deployment at the demo CA bundle lets the server's certificate verify.
  lanzhou::Deployment d = lanzhou::CurrentDeployment();
  d.ca_bundle = lanzhou::testing::PkiDir() + "/ca.crt";
  lanzhou::SetDeployment(d);
  const CWString url = lanzhou::Utf8ToWide(server.Url("/qvcjshuju/qvzjjwz.txt"));
  for (auto _ : state) {
    rg_WangLaoFangWenLei access;
    // An empty accept_encoding offers every encoding libcurl decodes, and the timeout is 15
    // seconds.
    const auto r = access.rg_FangWen(url, 0, std::nullopt, std::nullopt, u"", CWString(), u"", u"",
                                     u"", 15000);
    // A failed request marks the run as skipped instead of reporting the timings of errors.
    if (r.status_code != 200) state.SkipWithError("request failed");
  }
}
// Real time is measured because most of a request is spent waiting rather than on the CPU.
BENCHMARK(BM_HttpsRequest)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
