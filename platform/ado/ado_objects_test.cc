/*
 * Drives the ADO Stream and Recordset only as a late-bound client would: each object is created
 * from its ProgID through CoCreateInstance, each member's dispatch id is found by binding its name
 * in the object's type info, and the member is then called through Invoke. Call gathers the
 * HRESULT and the raised error number into an Outcome. The fixture's StreamOf and Open build an
 * open binary stream or an opened recordset from test XML files. Most tests walk a table of steps
 * against a single object, because each step depends on the state the one before it left.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/ado/ado.h"
#include "platform/ado/rowset.h"
#include "platform/ado/testing/recordset_files.h"
#include "platform/automation/dispatch_object.h"
#include "platform/automation/registry.h"

namespace lanzhou::ado {
namespace {

using automation::BindPtr;
using automation::CLSCTX_INPROC_SERVER;
using automation::CLSIDFromProgID;
using automation::COINIT_APARTMENTTHREADED;
using automation::CoInitializeEx;
using automation::ComPtr;
using automation::CoUninitialize;
using automation::DescKind;
using automation::DISP_E_EXCEPTION;
using automation::DISP_E_MEMBERNOTFOUND;
using automation::DISPATCH_METHOD;
using automation::DISPATCH_PROPERTYGET;
using automation::DISPATCH_PROPERTYPUT;
using automation::DISPID;
using automation::DISPID_PROPERTYPUT;
using automation::DispParams;
using automation::ExcepInfo;
using automation::GetUserDefaultLCID;
using automation::Guid;
using automation::HRESULT;
using automation::IDispatch;
using automation::IID_IDispatch;
using automation::IID_IUnknown;
using automation::IID_NULL;
using automation::ITypeComp;
using automation::ITypeInfo;
using automation::IUnknown;
using automation::LHashValOfName;
using automation::S_OK;
using automation::SafeArray;
using automation::Variant;
using automation::VT_ARRAY;
using automation::VT_NULL;
using automation::VT_UI1;

// Calls a member by name, as a late-bound caller does; returns the Invoke result and the
// object's error number (0 when it raised none).
struct Outcome {
  // As Invoke returned it, or DISP_E_MEMBERNOTFOUND when the name did not bind to a function
  // description.
  HRESULT hr;
  // Taken from the ExcepInfo only when hr is DISP_E_EXCEPTION, and 0 for every other outcome,
  // success included.
  int error;
  Variant result;
};

// Looks the name up through ITypeComp::Bind, so it goes through the same type info that each
// object builds for itself.
Outcome Call(const ComPtr<IUnknown>& object, std::u16string_view name, std::uint16_t flags,
             std::vector<Variant> args = {}) {
  ComPtr<IDispatch> dispatch;
  EXPECT_EQ(object.As(IID_IDispatch, &dispatch), S_OK);
  ComPtr<ITypeInfo> info;
  ComPtr<ITypeComp> comp;
  dispatch->GetTypeInfo(0, GetUserDefaultLCID(), info.put());
  info->GetTypeComp(comp.put());
  ComPtr<ITypeInfo> bound_info;
  DescKind kind = DescKind::kNone;
  BindPtr bind;
  comp->Bind(name, LHashValOfName(name), flags, bound_info.put(), &kind, &bind);
  Outcome out{DISP_E_MEMBERNOTFOUND, 0, Variant()};
  // Gets, puts and methods all bind as function descriptions; any other kind, including no match
  // at all, leaves the default outcome.
  if (kind != DescKind::kFuncDesc) return out;
  // Dispatch arguments travel last-first, so {a, b} is passed to Invoke as {b, a}.
  std::vector<Variant> reversed(args.rbegin(), args.rend());
  DISPID put = DISPID_PROPERTYPUT;
  // A property put must name its value argument DISPID_PROPERTYPUT, which makes the count of named
  // arguments 1.
  const bool is_put = flags == DISPATCH_PROPERTYPUT;
  DispParams params{reversed.data(), is_put ? &put : nullptr,
                    static_cast<std::uint32_t>(reversed.size()), is_put ? 1u : 0u};
  ExcepInfo excep;
  out.hr = dispatch->Invoke(bind.func->memid, IID_NULL, GetUserDefaultLCID(), flags, &params,
                            &out.result, &excep, nullptr);
  out.error = out.hr == DISP_E_EXCEPTION ? excep.code : 0;
  return out;
}

// Builds the byte array form that Stream.Write takes; an empty vector gives an array of size 0,
// which one test writes on purpose.
Variant ByteArray(const std::vector<std::uint8_t>& bytes) {
  auto array = SafeArray::CreateBytes(0, bytes.size());
  std::copy(bytes.begin(), bytes.end(), array->data());
  Variant v;
  v.SetByteArray(std::move(array));
  return v;
}

// Passes an object by its IUnknown, the form that Recordset.Open accepts as its source.
Variant Object(const ComPtr<IUnknown>& object) {
  Variant v;
  v.SetUnknown(object.get());
  return v;
}

class AdoObjects : public ::testing::Test {
 protected:
  // Every test runs in its own apartment, and all objects are created, called and released on this
  // thread before TearDown uninitializes it.
  void SetUp() override { CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
  void TearDown() override { CoUninitialize(); }

  // Uses EXPECT rather than ASSERT because gtest's ASSERT cannot be used in a function that
  // returns a value; on failure the object stays null.
  static ComPtr<IUnknown> Create(std::u16string_view prog_id) {
    Guid clsid;
    EXPECT_EQ(CLSIDFromProgID(prog_id, &clsid), S_OK);
    ComPtr<IUnknown> object;
    EXPECT_EQ(
        CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, object.put_void()),
        S_OK);
    return object;
  }

  // An open binary stream holding `bytes`, positioned at `position`.
  static ComPtr<IUnknown> StreamOf(const std::vector<std::uint8_t>& bytes, int position = 0) {
    ComPtr<IUnknown> stream = Create(u"ADODB.Stream");
    // The order matters: a newly opened stream is text-typed, which makes Write raise 3219, and
    // Type can only change at position 0, so the type is set before anything is written.
    EXPECT_EQ(Call(stream, u"Open", DISPATCH_METHOD).hr, S_OK);
    EXPECT_EQ(Call(stream, u"Type", DISPATCH_PROPERTYPUT, {Variant::I4(adTypeBinary)}).hr, S_OK);
    EXPECT_EQ(Call(stream, u"Write", DISPATCH_METHOD, {ByteArray(bytes)}).hr, S_OK);
    EXPECT_EQ(Call(stream, u"Position", DISPATCH_PROPERTYPUT, {Variant::I4(position)}).hr, S_OK);
    return stream;
  }

  static ComPtr<IUnknown> Open(const std::vector<std::uint8_t>& bytes) {
    // The mixed-case ProgID also checks that lookup ignores case.
    ComPtr<IUnknown> rs = Create(u"adodb.RECORDSET");
    // The arguments in order are source, connection, cursor type, lock type and options; the empty
    // Variant for the connection counts as not given.
    EXPECT_EQ(Call(rs, u"Open", DISPATCH_METHOD,
                   {Object(StreamOf(bytes)), Variant(), Variant::I4(adOpenForwardOnly),
                    Variant::I4(adLockReadOnly), Variant::I4(adCmdFile)})
                  .hr,
              S_OK);
    return rs;
  }
};

TEST_F(AdoObjects, ClassesAreFoundByProgIdInAnyCase) {
  Guid clsid;
  for (const char16_t* name : {u"ADODB.recordset", u"ADODB.RecordSet", u"adodb.recordset"}) {
    ASSERT_EQ(CLSIDFromProgID(name, &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_Recordset);
  }
  ASSERT_EQ(CLSIDFromProgID(u"adodb.stream", &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_Stream);
}

TEST_F(AdoObjects, StreamFollowsItsRules) {
  ComPtr<IUnknown> s = Create(u"ADODB.Stream");
  // The steps share one stream, so each expects the state its predecessors left; error 0 means the
  // call must succeed.
  const struct {
    const char* label;
    const char16_t* member;
    std::uint16_t flags;
    std::vector<Variant> args;
    int error;  // 0: succeeds
  } steps[] = {
      {"write while closed", u"Write", DISPATCH_METHOD, {ByteArray({1})}, 3704},
      {"open from a source", u"Open", DISPATCH_METHOD, {Variant::Text(u"http://x")}, 3001},
      {"open", u"Open", DISPATCH_METHOD, {}, 0},
      {"open twice", u"Open", DISPATCH_METHOD, {}, 3705},
      {"write text-typed", u"Write", DISPATCH_METHOD, {ByteArray({1})}, 3219},
      {"unknown type", u"Type", DISPATCH_PROPERTYPUT, {Variant::I4(3)}, 3001},
      {"binary", u"Type", DISPATCH_PROPERTYPUT, {Variant::I4(adTypeBinary)}, 0},
      {"write no array", u"Write", DISPATCH_METHOD, {Variant::Text(u"abc")}, 3001},
      {"write", u"Write", DISPATCH_METHOD, {ByteArray({1, 2, 3})}, 0},
      {"type away from the start", u"Type", DISPATCH_PROPERTYPUT, {Variant::I4(adTypeText)}, 3219},
      {"position past the end", u"Position", DISPATCH_PROPERTYPUT, {Variant::I4(4)}, 3001},
      {"rewind", u"Position", DISPATCH_PROPERTYPUT, {Variant::I4(1)}, 0},
      {"overwrite and grow", u"Write", DISPATCH_METHOD, {ByteArray({7, 8, 9})}, 0},
      {"rewind again", u"Position", DISPATCH_PROPERTYPUT, {Variant::I4(0)}, 0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.label);
    const Outcome out = Call(s, step.member, step.flags, step.args);
    EXPECT_EQ(out.hr, step.error ? DISP_E_EXCEPTION : S_OK);
    EXPECT_EQ(out.error, step.error);
  }
  // Trace: writing {1,2,3} leaves the position at 3, so moving to position 4 fails; rewinding to 1
  // and writing {7,8,9} overwrites two bytes and appends one, giving {1,7,8,9} and a size of 4.
  EXPECT_EQ(Call(s, u"Size", DISPATCH_PROPERTYGET).result.i4(), 4);
  // From position 0, Read(2) returns {1,7}; a Read with no count then returns the rest, {8,9}.
  Outcome two = Call(s, u"Read", DISPATCH_METHOD, {Variant::I4(2)});
  ASSERT_EQ(two.result.vt(), VT_ARRAY | VT_UI1);
  EXPECT_EQ(two.result.array()->bytes(), (std::vector<std::uint8_t>{1, 7}));
  EXPECT_EQ(Call(s, u"Read", DISPATCH_METHOD).result.array()->bytes(),
            (std::vector<std::uint8_t>{8, 9}));
  EXPECT_EQ(Call(s, u"Read", DISPATCH_METHOD).result.vt(), VT_NULL);  // at the end
  EXPECT_EQ(Call(s, u"Close", DISPATCH_METHOD).hr, S_OK);
  // Closing twice raises 3704, the same as any other member called while closed.
  EXPECT_EQ(Call(s, u"Close", DISPATCH_METHOD).error, 3704);
}

// A stream keeps the buffer of the first array written into it; the array and the stream
// still change apart from each other.
TEST_F(AdoObjects, AStreamAndTheArrayWrittenIntoItStayApart) {
  ComPtr<IUnknown> s = Create(u"ADODB.Stream");
  ASSERT_EQ(Call(s, u"Open", DISPATCH_METHOD).hr, S_OK);
  ASSERT_EQ(Call(s, u"Type", DISPATCH_PROPERTYPUT, {Variant::I4(adTypeBinary)}).hr, S_OK);
  ASSERT_EQ(Call(s, u"Write", DISPATCH_METHOD, {ByteArray({})}).hr, S_OK);  // nothing to keep
  Variant bytes = ByteArray({1, 2, 3});
  ASSERT_EQ(Call(s, u"Write", DISPATCH_METHOD, {bytes}).hr, S_OK);
  bytes.array()->data()[0] = 9;  // the array changes after the write...
  auto content = [&] {
    Call(s, u"Position", DISPATCH_PROPERTYPUT, {Variant::I4(0)});
    Outcome out = Call(s, u"Read", DISPATCH_METHOD);
    return out.result.vt() == (VT_ARRAY | VT_UI1) ? out.result.array()->bytes()
                                                  : std::vector<std::uint8_t>();
  };
  EXPECT_EQ(content(), (std::vector<std::uint8_t>{1, 2, 3}));  // ...the stream does not
  // After the stream is reopened, shared is the first array written into it; writing {6,7} at
  // position 1 makes the stream {4,6,7}, while shared still reads {4,5}.
  Variant shared = ByteArray({4, 5});
  ASSERT_EQ(Call(s, u"Close", DISPATCH_METHOD).hr, S_OK);
  ASSERT_EQ(Call(s, u"Open", DISPATCH_METHOD).hr, S_OK);
  Call(s, u"Type", DISPATCH_PROPERTYPUT, {Variant::I4(adTypeBinary)});
  ASSERT_EQ(Call(s, u"Write", DISPATCH_METHOD, {shared}).hr, S_OK);
  Call(s, u"Position", DISPATCH_PROPERTYPUT, {Variant::I4(1)});
  ASSERT_EQ(Call(s, u"Write", DISPATCH_METHOD, {ByteArray({6, 7})}).hr, S_OK);
  EXPECT_EQ(content(), (std::vector<std::uint8_t>{4, 6, 7}));
  EXPECT_EQ(shared.array()->bytes(), (std::vector<std::uint8_t>{4, 5}));  // the stream changed
}

TEST_F(AdoObjects, RecordsetOpensOnlyFromAStreamAsAFile) {
  const std::vector<std::uint8_t> xml = testing::ReadTestFile("usage_three_rows.xml");
  // Each case runs on a fresh recordset, and a refused Open must leave State at adStateClosed
  // rather than half open.
  const struct {
    const char* label;
    Variant source, connection, options;
    int error;
  } cases[] = {
      {"no source", Variant::Missing(), Variant::Missing(), Variant::Missing(), 3001},
      {"a text source", Variant::Text(u"select 1"), Variant(), Variant::I4(adCmdFile), 3001},
      {"a connection", Object(StreamOf(xml)), Variant::Text(u"Provider=x"), Variant::I4(adCmdFile),
       3001},
      {"read as a command text", Object(StreamOf(xml)), Variant(), Variant::I4(1), 3001},
      {"options left out", Object(StreamOf(xml)), Variant::Missing(), Variant::Missing(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ComPtr<IUnknown> rs = Create(u"ADODB.Recordset");
    const Outcome out = Call(rs, u"Open", DISPATCH_METHOD,
                             {c.source, c.connection, Variant(), Variant(), c.options});
    EXPECT_EQ(out.error, c.error);
    EXPECT_EQ(Call(rs, u"State", DISPATCH_PROPERTYGET).result.i4(),
              c.error ? adStateClosed : adStateOpen);
  }
  // The stream is read from its position: a prefix before it is not part of the recordset.
  std::vector<std::uint8_t> prefixed = {'x', 'y'};
  prefixed.insert(prefixed.end(), xml.begin(), xml.end());
  ComPtr<IUnknown> rs = Create(u"ADODB.Recordset");
  // Position 2 skips 'x' and 'y', so the reader starts exactly at the XML.
  EXPECT_EQ(Call(rs, u"Open", DISPATCH_METHOD, {Object(StreamOf(prefixed, 2))}).hr, S_OK);
  // A second Open on a recordset that is already open raises 3705, whatever the source is.
  EXPECT_EQ(Call(rs, u"Open", DISPATCH_METHOD, {Object(StreamOf(xml))}).error, 3705);
}

TEST_F(AdoObjects, FieldsByPositionOrName) {
  ComPtr<IUnknown> rs = Open(testing::ReadTestFile("all_types.xml"));
  ComPtr<IUnknown> fields(Call(rs, u"Fields", DISPATCH_PROPERTYGET).result.unknown());
  // Eight fields take positions 0 to 7, so 7 is the last valid position and 8 is not found, as is
  // -1.
  EXPECT_EQ(Call(fields, u"Count", DISPATCH_PROPERTYGET).result.i4(), 8);
  const struct {
    Variant index;
    const char16_t* name;  // null: no such field
    std::int32_t type;
  } cases[] = {
      {Variant::I4(0), u"附加信息", adVarWChar},
      {Variant::Text(u"CONSUMED ON"), u"consumed on", adDBTimeStamp},
      {Variant::Text(u"7"), nullptr, 0},  // a text is a name, even when it reads as a number
      {Variant::I4(7), u"blob", adLongVarBinary},
      {Variant::I4(8), nullptr, 0},
      {Variant::I4(-1), nullptr, 0},
      {Variant::Text(u"c5"), nullptr, 0},  // the attribute name is not the field's name
  };
  for (const auto& c : cases) {
    // Item is a property get with the index as its only argument.
    const Outcome item = Call(fields, u"Item", DISPATCH_PROPERTYGET, {c.index});
    if (!c.name) {
      EXPECT_EQ(item.error, 3265);
      continue;
    }
    ASSERT_EQ(item.hr, S_OK);
    ComPtr<IUnknown> field(item.result.unknown());
    // A match by name ignores case: "CONSUMED ON" finds the field named "consumed on".
    EXPECT_EQ(Call(field, u"Name", DISPATCH_PROPERTYGET).result.bstr().view(),
              std::u16string_view(c.name));
    EXPECT_EQ(Call(field, u"Type", DISPATCH_PROPERTYGET).result.i4(), c.type);
  }
}

TEST_F(AdoObjects, AFieldTakenEarlierFollowsTheRecordset) {
  ComPtr<IUnknown> rs = Open(testing::ReadTestFile("usage_three_rows.xml"));
  ComPtr<IUnknown> fields(Call(rs, u"Fields", DISPATCH_PROPERTYGET).result.unknown());
  // The field shares state with the recordset, so the value it reads follows every later MoveNext.
  ComPtr<IUnknown> machine(
      Call(fields, u"Item", DISPATCH_PROPERTYGET, {Variant::I4(1)}).result.unknown());
  EXPECT_EQ(Call(machine, u"Value", DISPATCH_PROPERTYGET).result.bstr().view(), u"A1B2C3");
  Call(rs, u"MoveNext", DISPATCH_METHOD);
  EXPECT_EQ(Call(machine, u"Value", DISPATCH_PROPERTYGET).result.bstr().view(), u"D4E5F6");
  EXPECT_FALSE(Call(rs, u"EOF", DISPATCH_PROPERTYGET).result.boolean());
  Call(rs, u"MoveNext", DISPATCH_METHOD);
  Call(rs, u"MoveNext", DISPATCH_METHOD);
  // With three rows, three moves take the position from 0 to 3, which reaches EOF; after that,
  // Value and MoveNext raise 3021.
  EXPECT_TRUE(Call(rs, u"EOF", DISPATCH_PROPERTYGET).result.boolean());
  EXPECT_EQ(Call(machine, u"Value", DISPATCH_PROPERTYGET).error, 3021);
  EXPECT_EQ(Call(rs, u"MoveNext", DISPATCH_METHOD).error, 3021);
  EXPECT_EQ(Call(rs, u"Close", DISPATCH_METHOD).hr, S_OK);
  EXPECT_EQ(Call(machine, u"Value", DISPATCH_PROPERTYGET).error, 3704);
  EXPECT_EQ(Call(rs, u"RecordCount", DISPATCH_PROPERTYGET).error, 3704);
  // Count is answered without checking whether the recordset is open, and Close rebuilt the
  // collection empty, so it reports 0 instead of raising.
  EXPECT_EQ(Call(fields, u"Count", DISPATCH_PROPERTYGET).result.i4(), 0);
}

TEST_F(AdoObjects, AnEmptyResultIsAtBothEnds) {
  ComPtr<IUnknown> rs = Open(testing::ReadTestFile("empty_result.xml"));
  // With zero rows, position 0 already reaches row_count 0, so EOF and BOF are both true at once.
  EXPECT_EQ(Call(rs, u"RecordCount", DISPATCH_PROPERTYGET).result.i4(), 0);
  EXPECT_TRUE(Call(rs, u"EOF", DISPATCH_PROPERTYGET).result.boolean());
  EXPECT_TRUE(Call(rs, u"BOF", DISPATCH_PROPERTYGET).result.boolean());
  EXPECT_EQ(Call(rs, u"MoveNext", DISPATCH_METHOD).error, 3021);
}

}  // namespace
}  // namespace lanzhou::ado
