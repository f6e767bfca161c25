#include "web/json_lookup.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using lanzhou::W;
using lanzhou::WideToUtf8;

TEST(JsonLookup, PathsResolveByRfc6901) {
  rg_JSONLei_TX json;
  json.rg_JieXi(
      W(R"({"a":[{"b":"x"}],"m/n":"slash","t~u":"tilde","":"empty name","n":5,)"
        R"("s":"文本","esc":"\u4e2d\u95f4\u4ef6","deep":{"k":{"v":"深"}},"z":"a\u0000b"})"));
  ASSERT_EQ(json.parse_error(), rapidjson::kParseErrorNone);
  const struct {
    const char* path;
    const char* expected;
  } cases[] = {
      {"/a/0/b", "x"},
      {"/a/00/b", ""},      // a leading zero is no index
      {"/a/1/b", ""},       // out of range
      {"/m~1n", "slash"},   // "~1" stands for "/"
      {"/t~0u", "tilde"},   // "~0" stands for "~"
      {"/", "empty name"},  // the member with the empty name
      {"#/m~1n", "slash"},  // URI-fragment form
      {"#/deep/k/v", "深"},
      {"/s", "文本"},      // Chinese passes unchanged
      {"/esc", "中间件"},  // and so do its "\u" escapes
      {"/n", ""},          // a number is not a text
      {"/a", ""},          // nor an array
      {"/s/0", ""},        // a token applied to a string
      {"/missing", ""},
      {"", ""},     // the root is an object
      {"a", ""},    // not a pointer
      {"/z", "a"},  // cut at the first zero byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(WideToUtf8(json.rg_QuWenBen(W(c.path))), c.expected);
  }
}

TEST(JsonLookup, RootThatIsAStringIsTheEmptyPath) {
  rg_JSONLei_TX json;
  json.rg_JieXi(u"\"根\"");
  EXPECT_EQ(json.rg_QuWenBen(u""), u"根");
}

TEST(JsonLookup, ParseErrorsKeepThePreviousRoot) {
  rg_JSONLei_TX json;
  EXPECT_TRUE(json.root().IsNull());
  json.rg_JieXi(u"");
  EXPECT_EQ(json.parse_error(), rapidjson::kParseErrorDocumentEmpty);
  EXPECT_TRUE(json.root().IsNull());

  json.rg_JieXi(u"{\"k\":\"v\"}");
  ASSERT_EQ(json.rg_QuWenBen(u"/k"), u"v");
  const struct {
    const char16_t* text;
    rapidjson::ParseErrorCode error;
  } bad[] = {
      {u"{\"k\":\"w\"} trailing", rapidjson::kParseErrorDocumentRootNotSingular},
      {u"{\"k\":\"w\",}", rapidjson::kParseErrorObjectMissName},
      {u"// c\n{\"k\":\"w\"}", rapidjson::kParseErrorValueInvalid},
      {u"   ", rapidjson::kParseErrorDocumentEmpty},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(WideToUtf8(c.text));
    json.rg_JieXi(c.text);
    EXPECT_EQ(json.parse_error(), c.error);
    EXPECT_EQ(json.rg_QuWenBen(u"/k"), u"v");
  }
}

// Nesting is kept on the heap: a million levels of arrays and of objects parse, and the
// same depth left unclosed is an ordinary parse error that keeps the previous root.
TEST(JsonLookup, NestingAMillionDeepNeedsNoStack) {
  constexpr std::size_t kDepth = 1000000;
  std::string objects;
  for (std::size_t i = 0; i < kDepth; ++i) objects += "{\"o\":";
  objects += "0" + std::string(kDepth, '}');
  const std::string arrays = std::string(kDepth, '[') + std::string(kDepth, ']');
  for (const std::string& deep : {arrays, objects}) {
    rg_JSONLei_TX json;
    json.rg_JieXi(W("{\"deep\":" + deep + ",\"k\":\"v\"}"));
    EXPECT_EQ(json.parse_error(), rapidjson::kParseErrorNone);
    EXPECT_EQ(json.rg_QuWenBen(u"/k"), u"v");
    json.rg_JieXi(W("{\"k\":\"w\",\"deep\":" + deep.substr(0, kDepth)));
    EXPECT_NE(json.parse_error(), rapidjson::kParseErrorNone);
    EXPECT_EQ(json.rg_QuWenBen(u"/k"), u"v");
  }
}

}  // namespace
