/*
 * Drives late-bound creation and member calls against an in-process automation model: Probe
 * exposes one member per path a call can take, Plain answers no IDispatch, and Blind has IDispatch
 * but no type information. The fixture registers the three classes, opens the thread's apartment
 * and creates probe_ before each test, and TearDown closes the apartment and unregisters the
 * classes. Because a failure only yields the form's empty value plus a code, most checks pair the
 * returned value with the wrapper's last error. The last test checks rg_DaoZhengShu on its own.
 */
#include "middleware/late_bound_call.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/automation/dispatch_object.h"
#include "platform/automation/registry.h"

// The automation model (platform/automation) that these tests drive.
namespace automation = lanzhou::automation;
using lanzhou::automation::Bstr;
using lanzhou::automation::ByRef;
using lanzhou::automation::ClassEntry;
using lanzhou::automation::COINIT_APARTMENTTHREADED;
using lanzhou::automation::CoInitializeEx;
using lanzhou::automation::CoUninitialize;
using lanzhou::automation::DispatchObject;
using lanzhou::automation::DISPID;
using lanzhou::automation::DispParams;
using lanzhou::automation::E_FAIL;
using lanzhou::automation::E_NOTIMPL;
using lanzhou::automation::ExcepInfo;
using lanzhou::automation::Guid;
using lanzhou::automation::GuidOf;
using lanzhou::automation::HRESULT;
using lanzhou::automation::IDispatch;
using lanzhou::automation::IID_IDispatch;
using lanzhou::automation::IID_IUnknown;
using lanzhou::automation::In;
using lanzhou::automation::INVOKE_PROPERTYGET;
using lanzhou::automation::INVOKEKIND;
using lanzhou::automation::ITypeInfo;
using lanzhou::automation::IUnknown;
using lanzhou::automation::LCID;
using lanzhou::automation::RefCounted;
using lanzhou::automation::RegisterClass;
using lanzhou::automation::RegisterTypeLibrary;
using lanzhou::automation::S_FALSE;
using lanzhou::automation::S_OK;
using lanzhou::automation::SafeArray;
using lanzhou::automation::TypeInfo;
using lanzhou::automation::UnregisterClass;
using lanzhou::automation::Variant;
using lanzhou::automation::VARIANT_FALSE;
using lanzhou::automation::VARIANT_TRUE;
using lanzhou::automation::VT_BSTR;
using lanzhou::automation::VT_DISPATCH;
using lanzhou::automation::VT_EMPTY;
using lanzhou::automation::VT_I4;
using lanzhou::automation::VT_UNKNOWN;
using lanzhou::automation::VT_VARIANT;

using lanzhou::middleware::BoxedValue;
using lanzhou::middleware::CallArg;

namespace {

// Dispatch ids of Probe's members, numbered from 1 in this order; Probe's constructor hands the
// same ids to the type-info builder, so each name binds to the case of that id in InvokeMember.
enum : DISPID {
  kEcho = 1,
  kTypes,
  kText,
  kDigits,
  kRaise,
  kFail,
  kAdd,
  kTwice,
  kSum,
  kCount,
  kSelf,
  kTakeUnknown,
  kTakeDispatch
};

// An automation object with one member for each way a late-bound call can go.
class Probe final : public DispatchObject {
 public:
  // The new object is cast to IDispatch* first, so the IUnknown pointer handed out is the one
  // reached through the dispatch base.
  static HRESULT Create(IUnknown** out) {
    *out = static_cast<IDispatch*>(new Probe());
    return S_OK;
  }

 protected:
  // Receives the bound arguments, with args[0] as the first one the caller passed; each case
  // reports through the returned HRESULT and, where there is one, writes its result into result.
  HRESULT InvokeMember(DISPID id, INVOKEKIND kind, std::span<const Variant* const> args,
                       Variant* result, ExcepInfo* excep) override {
    switch (id) {
      case kEcho:
        *result = *args[0];
        return S_OK;
      case kTypes: {  // the variant types of the arguments, as "3,8,..."
        std::u16string types;
        // For an I4 followed by a BSTR the text is "3,8".
        for (const Variant* v : args) {
          if (!types.empty()) types += u',';
          // The type number is formatted as narrow decimal digits, then each digit is widened one
          // char at a time.
          for (char c : std::to_string(v->vt())) types += static_cast<char16_t>(c);
        }
        result->SetBstr(Bstr(types));
        return S_OK;
      }
      case kText:
        result->SetBstr(Bstr(u"abc"));
        return S_OK;
      case kDigits:
        result->SetBstr(Bstr(u"12"));
        return S_OK;
      case kRaise:
        // Fills excep and returns the failure that the ResultCodes case maps to -6.
        return Raise(excep, 3021, u"Probe", u"no current record");
      case kFail:
        // The argument itself becomes the HRESULT, so any failure code can be sent through a real
        // Invoke and its mapping checked.
        return static_cast<HRESULT>(args[0]->i4());
      case kAdd:
        result->SetI4(args[0]->i4() + args[1]->i4());
        return S_OK;
      case kTwice:
        *args[0]->byref<std::int32_t>() *= 2;
        return S_OK;
      case kSum: {
        std::int32_t sum = 0;
        // Sums however many arguments arrived: 1, 2, 3 and 4 give 10.
        for (const Variant* v : args) sum += v->i4();
        result->SetI4(sum);
        return S_OK;
      }
      case kCount:
        // Count is a data member, so a get reads count_ and a put stores its one argument.
        if (kind == INVOKE_PROPERTYGET) {
          result->SetI4(count_);
        } else {
          count_ = args[0]->i4();
        }
        return S_OK;
      case kSelf:
        // Returns the object itself, giving the object result form something to wrap.
        result->SetDispatch(this);
        return S_OK;
      case kTakeUnknown:
      case kTakeDispatch:
        // Encodes what arrived: the argument's variant type, negated when the pointer inside is
        // null, so a held dispatch gives VT_DISPATCH and an empty wrapper gives -VT_DISPATCH.
        result->SetI4(args[0]->vt() * (args[0]->unknown() ? 1 : -1));
        return S_OK;
      default:
        // Any other id reaches here and maps to -7.
        return automation::DISP_E_MEMBERNOTFOUND;
    }
  }

 private:
  // Declares each member's name, id, parameter types and result type; the trailing true appears
  // only on Types and Sum, the two members that read an open number of arguments.
  Probe()
      : DispatchObject(TypeInfo::Builder()
                           .Method(u"Echo", kEcho, {In(VT_VARIANT)}, VT_VARIANT)
                           .Method(u"Types", kTypes, {In(VT_VARIANT)}, VT_BSTR, true)
                           .Get(u"Text", kText, VT_BSTR)
                           .Get(u"Digits", kDigits, VT_BSTR)
                           .Method(u"Raise", kRaise, {})
                           .Method(u"Fail", kFail, {In(VT_I4)})
                           .Method(u"Add", kAdd, {In(VT_I4), In(VT_I4)}, VT_I4)
                           .Method(u"Twice", kTwice, {ByRef(VT_I4)})
                           .Method(u"Sum", kSum, {In(VT_I4)}, VT_I4, true)
                           .Var(u"Count", kCount, VT_I4)
                           .Get(u"Self", kSelf, VT_DISPATCH)
                           .Method(u"TakeUnknown", kTakeUnknown, {In(VT_UNKNOWN)}, VT_I4)
                           .Method(u"TakeDispatch", kTakeDispatch, {In(VT_DISPATCH)}, VT_I4)
                           .Build()) {}
  // Backing store of Count; starts at 0 for each new Probe.
  std::int32_t count_ = 0;
};

// An object without IDispatch, and one whose type information is missing.
class Plain final : public RefCounted<IUnknown> {
 public:
  // Answers only IUnknown, so the dispatch query fails and calls end with -2.
  static HRESULT Create(IUnknown** out) {
    *out = new Plain();
    return S_OK;
  }
  HRESULT QueryInterface(const Guid& iid, void** out) override {
    return QueryFor(iid, out, {IID_IUnknown});
  }
};

// Has IDispatch but reports no type information and fails GetTypeInfo, so calls end with -3 before
// Invoke is reached.
class Blind final : public RefCounted<IDispatch> {
 public:
  static HRESULT Create(IUnknown** out) {
    *out = new Blind();
    return S_OK;
  }
  HRESULT QueryInterface(const Guid& iid, void** out) override {
    return QueryFor(iid, out, {IID_IUnknown, IID_IDispatch});
  }
  HRESULT GetTypeInfoCount(std::uint32_t* count) override { return *count = 0, S_OK; }
  HRESULT GetTypeInfo(std::uint32_t, LCID, ITypeInfo** out) override {
    return *out = nullptr, E_NOTIMPL;
  }
  HRESULT Invoke(DISPID, const Guid&, LCID, std::uint16_t, DispParams*, Variant*, ExcepInfo*,
                 std::uint32_t*) override {
    return automation::DISP_E_MEMBERNOTFOUND;
  }
};

// Class ids registered in SetUp; the creation test also spells kProbeClass in lower case and uses
// an unregistered id.
constexpr Guid kProbeClass = GuidOf("5A0B6E0C-0000-4000-8000-00000000AA01");
constexpr Guid kPlainClass = GuidOf("5A0B6E0C-0000-4000-8000-00000000AA02");
constexpr Guid kBlindClass = GuidOf("5A0B6E0C-0000-4000-8000-00000000AA03");

class LateBoundCall : public ::testing::Test {
 protected:
  // Classes are registered before the apartment opens and probe_ is created; the ASSERT stops the
  // test if that creation fails.
  void SetUp() override {
    RegisterClass(ClassEntry{kProbeClass, u"Lanzhou.Probe", &Probe::Create});
    RegisterClass(ClassEntry{kPlainClass, u"Lanzhou.Plain", &Plain::Create});
    RegisterClass(ClassEntry{kBlindClass, u"Lanzhou.Blind", &Blind::Create});
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    ASSERT_TRUE(rg_ChuangJianDuiXiang(probe_, u"Lanzhou.Probe", u""));
  }
  void TearDown() override {
    CoUninitialize();
    for (const Guid& g : {kProbeClass, kPlainClass, kBlindClass}) UnregisterClass(g);
  }
  // Uses EXPECT because ASSERT cannot be used in a function returning a value; a failed creation
  // still returns the wrapper.
  CComObjectWraper Create(const char16_t* prog_id) {
    CComObjectWraper w;
    EXPECT_TRUE(rg_ChuangJianDuiXiang(w, prog_id, u""));
    return w;
  }

  CComObjectWraper probe_;
};

// Each case builds its object, presets the last error to 12345 so a code left untouched would
// show, runs the call and compares the stored code. The empty-name case uses an empty wrapper yet
// expects -7, not -1.
TEST_F(LateBoundCall, ResultCodes) {
  const struct {
    const char* label;
    std::function<CComObjectWraper()> object;
    std::function<void(CComObjectWraper&)> call;
    std::int32_t code;
  } cases[] = {
      {"success", [&] { return probe_; },
       [](CComObjectWraper& w) {
         // With skip 2 the letters C and S stand for the call's own fixed parameters, so only "nn"
         // read arguments: 2 + 3 gives 5.
         EXPECT_EQ(rg_DiaoYongChengYuan<std::int32_t>(w, 2, u"Add", 2, u"CSnn", 2, 3), 5);
       },
       0},
      {"empty wrapper", [] { return CComObjectWraper(); },
       [](CComObjectWraper& w) { EXPECT_FALSE(rg_DiaoYongChengYuan(w, 0, u"Text", 0, u"")); }, -1},
      {"no dispatch", [&] { return Create(u"Lanzhou.Plain"); },
       [](CComObjectWraper& w) { EXPECT_FALSE(rg_DiaoYongChengYuan(w, 0, u"Text", 0, u"")); }, -2},
      {"no type information", [&] { return Create(u"Lanzhou.Blind"); },
       [](CComObjectWraper& w) { EXPECT_FALSE(rg_DiaoYongChengYuan(w, 0, u"Text", 0, u"")); }, -3},
      {"too many arguments", [&] { return probe_; },
       [](CComObjectWraper& w) {
         // Three integer letters for Add's two parameters give -4, and the integer form returns 0.
         EXPECT_EQ(rg_DiaoYongChengYuan<std::int32_t>(w, 2, u"Add", 2, u"CSnnn", 1, 2, 3), 0);
       },
       -4},
      {"a bad letter", [&] { return probe_; },
       [](CComObjectWraper& w) {
         // x is not a signature letter, so nothing is invoked and the code is -5.
         EXPECT_FALSE(rg_DiaoYongChengYuan(w, 2, u"Add", 2, u"CSnx", 1, 2));
       },
       -5},
      {"text for an integer letter", [&] { return probe_; },
       [](CComObjectWraper& w) {
         // Text cannot be read under an integer letter, so it fails with -5 before Invoke.
         EXPECT_FALSE(rg_DiaoYongChengYuan(w, 2, u"Add", 2, u"CSnn", 1, u"2"));
       },
       -5},
      {"fewer arguments than letters", [&] { return probe_; },
       [](CComObjectWraper& w) { EXPECT_FALSE(rg_DiaoYongChengYuan(w, 2, u"Add", 2, u"CSnn", 1)); },
       -5},
      {"a member that raises", [&] { return probe_; },
       [](CComObjectWraper& w) {
         // The member's raised error gives -6 and the integer form returns 0.
         EXPECT_EQ(rg_DiaoYongChengYuan<std::int32_t>(w, 2, u"Raise", 0, u""), 0);
       },
       -6},
      {"a misspelt member", [&] { return probe_; },
       [](CComObjectWraper& w) { EXPECT_FALSE(rg_DiaoYongChengYuan(w, 0, u"Txet", 0, u"")); }, -7},
      {"an empty name", [] { return CComObjectWraper(); },
       [](CComObjectWraper& w) { EXPECT_FALSE(rg_DiaoYongChengYuan(w, 0, u"", 0, u"")); }, -7},
      {"a put of a read-only property", [&] { return probe_; },
       [](CComObjectWraper& w) { EXPECT_FALSE(rg_DiaoYongChengYuan(w, 1, u"Text", 2, u"CSn", 1)); },
       -7},
      {"a text the member cannot take", [&] { return probe_; },
       [](CComObjectWraper& w) {
         // S is a legal letter, so the text is built and sent; Invoke rejects it for an I4
         // parameter, giving -11.
         EXPECT_FALSE(rg_DiaoYongChengYuan(w, 2, u"Add", 2, u"CSSn", u"x", 1));
       },
       -11},
      {"a non-numeric text in the integer form", [&] { return probe_; },
       [](CComObjectWraper& w) {
         // The call succeeds but "abc" does not convert to an integer, so the form returns 0 and
         // stores -13.
         EXPECT_EQ(rg_DiaoYongChengYuan<std::int32_t>(w, 0, u"Text", 0, u""), 0);
       },
       -13},
      {"a text in the object form", [&] { return probe_; },
       [](CComObjectWraper& w) {
         // A text result is not an object, so the object form is empty with -13.
         EXPECT_TRUE(rg_DiaoYongChengYuan<CComObjectWraper>(w, 0, u"Text", 0, u"").empty());
       },
       -13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    CComObjectWraper w = c.object();
    w.set_last_error(12345);
    c.call(w);
    EXPECT_EQ(w.last_error(), c.code);
  }
}

// Each HRESULT is passed to Fail and comes back as Invoke's result; S_FALSE counts as success yet
// leaves the result VT_EMPTY, because Fail never sets one, and any unlisted failure falls to -14.
TEST_F(LateBoundCall, InvokeFailuresMapToTheirCodes) {
  const struct {
    HRESULT hr;
    std::int32_t code;
  } cases[] = {{automation::DISP_E_BADPARAMCOUNT, -4},     {automation::DISP_E_BADVARTYPE, -5},
               {automation::DISP_E_EXCEPTION, -6},         {automation::DISP_E_MEMBERNOTFOUND, -7},
               {automation::DISP_E_NONAMEDARGS, -8},       {automation::DISP_E_OVERFLOW, -9},
               {automation::DISP_E_PARAMNOTFOUND, -10},    {automation::DISP_E_TYPEMISMATCH, -11},
               {automation::DISP_E_PARAMNOTOPTIONAL, -12}, {E_FAIL, -14},
               {automation::DISP_E_UNKNOWNINTERFACE, -14}, {S_FALSE, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hr);
    CComVariantWraper result =
        rg_DiaoYongChengYuan<CComVariantWraper>(probe_, 2, u"Fail", 2, u"CSn", c.hr);
    EXPECT_EQ(probe_.last_error(), c.code);
    EXPECT_EQ(result.value().vt(), VT_EMPTY);
  }
}

// One argument per letter after the two skipped ones; the expected list gives each letter's
// variant type number in order.
TEST_F(LateBoundCall, LettersPassTheirTypes) {
  const CComVariantWraper types =
      rg_DiaoYongChengYuan<CComVariantWraper>(probe_, 2, u"Types", 2, u"CSbscnlMprFfBS", 1, 2, u'x',
                                              4, std::int64_t{5}, 6, 7, 8, 1.5f, 2.5, true, u"t");
  ASSERT_EQ(probe_.last_error(), 0);
  // I1 I2 UI2 I4 I8 I8 I8 I8 R4 R8 BOOL BSTR
  EXPECT_EQ(types.value().bstr().view(), u"16,2,18,3,20,20,20,20,4,5,11,8");

  const CComVariantWraper echo =
      rg_DiaoYongChengYuan<CComVariantWraper>(probe_, 2, u"Echo", 2, u"CSB", false);
  EXPECT_EQ(echo.value().boolean(), VARIANT_FALSE);
  const CComVariantWraper truth =
      rg_DiaoYongChengYuan<CComVariantWraper>(probe_, 2, u"Echo", 2, u"CSB", 5);
  EXPECT_EQ(truth.value().boolean(), VARIANT_TRUE);
}

// Each CallArg picks its kind from the pointer type passed: variant wrapper, object wrapper or
// boxed value; the letter C then shapes it by the declared parameter type.
TEST_F(LateBoundCall, ObjectArgumentsTakeTheFormTheParameterDeclares) {
  CComVariantWraper value(Variant::Text(u"held"));
  BoxedValue boxed(2.5);
  const CComObjectWraper empty;
  const struct {
    const char* label;
    const char16_t* member;
    CallArg arg;
    std::int32_t result;     // for TakeUnknown/TakeDispatch: vt, negative when null
    const char16_t* echoed;  // for Echo: the text of what arrived
  } cases[] = {
      {"object to an unknown parameter", u"TakeUnknown", &probe_, VT_UNKNOWN, nullptr},
      {"object to a dispatch parameter", u"TakeDispatch", &probe_, VT_DISPATCH, nullptr},
      {"empty wrapper to a dispatch parameter", u"TakeDispatch", &empty, -VT_DISPATCH, nullptr},
      {"object to a variant parameter is a null unknown", u"Echo", &probe_, 0, nullptr},
      {"variant wrapper gives its value", u"Echo", &value, 0, u"held"},
      {"boxed value gives its value", u"Echo", &boxed, 0, u"2.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    CComVariantWraper out =
        rg_DiaoYongChengYuan<CComVariantWraper>(probe_, 2, c.member, 2, u"CSC", c.arg);
    if (c.echoed) {
      Variant text;
      // The echoed value is turned into text for comparison; the boxed double 2.5 becomes "2.5".
      ASSERT_EQ(VariantChangeType(&text, out.value(), 0, VT_BSTR), S_OK);
      EXPECT_EQ(text.bstr().view(), std::u16string_view(c.echoed));
    } else if (std::u16string_view(c.member) == u"Echo") {
      EXPECT_EQ(out.value().vt(), VT_UNKNOWN);
      EXPECT_EQ(out.value().unknown(), nullptr);
    } else if (c.result != 0) {
      EXPECT_EQ(out.value().i4(), c.result);
    }
  }
  // A null object argument is a missing one, which a required parameter refuses.
  EXPECT_FALSE(rg_DiaoYongChengYuan(probe_, 2, u"TakeUnknown", 2, u"CSC", nullptr));
  // A null argument under C is missing, and TakeUnknown's parameter is required, so -12.
  EXPECT_EQ(probe_.last_error(), -12);
}

TEST_F(LateBoundCall, ByReferenceParametersWriteBackIntoBoxedValues) {
  BoxedValue boxed(std::int32_t{21});
  // The boxed 21 goes in by reference, Twice doubles it, and 42 is written back into the box.
  ASSERT_TRUE(rg_DiaoYongChengYuan(probe_, 2, u"Twice", 2, u"CSC", &boxed));
  EXPECT_EQ(boxed.value().i4(), 42);
  // A boxed double is converted to the declared type on the way in and back on the way out.
  BoxedValue real(3.0);
  // 3.0 is converted to the declared I4 as 3, doubled to 6, and converted back so the box still
  // holds a double, 6.0.
  ASSERT_TRUE(rg_DiaoYongChengYuan(probe_, 2, u"Twice", 2, u"CSC", &real));
  EXPECT_EQ(real.value().r8(), 6.0);
  // A plain integer to a by-reference parameter passes; nothing is written back.
  EXPECT_TRUE(rg_DiaoYongChengYuan(probe_, 2, u"Twice", 2, u"CSn", 4));
  // A text that does not convert to the declared type cannot be passed by reference.
  EXPECT_FALSE(rg_DiaoYongChengYuan(probe_, 2, u"Twice", 2, u"CSS", u"four"));
  // "four" does not convert to I4, so -11.
  EXPECT_EQ(probe_.last_error(), -11);
}

TEST_F(LateBoundCall, BindsDataMembersVariableArgumentsAndResults) {
  // Names bind regardless of case: count and COUNT both reach Count, so the put of 7 is read back
  // as 7.
  EXPECT_TRUE(rg_DiaoYongChengYuan(probe_, 1, u"count", 2, u"CSn", 7));
  EXPECT_EQ(rg_DiaoYongChengYuan<std::int32_t>(probe_, 0, u"COUNT", 0, u""), 7);
  // A call of a property get binds after no method is found.
  EXPECT_EQ(rg_DiaoYongChengYuan<std::int32_t>(probe_, 2, u"Digits", 0, u""), 12);
  EXPECT_EQ(rg_DiaoYongChengYuan<std::int32_t>(probe_, 2, u"Sum", 2, u"CSnnnn", 1, 2, 3, 4), 10);
  // Self returns a dispatch, which the object form wraps as a new wrapper on the same object.
  CComObjectWraper self = rg_DiaoYongChengYuan<CComObjectWraper>(probe_, 0, u"Self", 0, u"");
  ASSERT_FALSE(self.empty());
  EXPECT_EQ(rg_DiaoYongChengYuan<std::int32_t>(self, 0, u"Count", 0, u""), 7);
  // The get on self records its own last error on self, not on probe_.
  EXPECT_EQ(self.last_error(), 0);
}

TEST_F(LateBoundCall, CreationByNameKeepsTheFormerObjectOnFailure) {
  CComObjectWraper w;
  // An empty wrapper's debug text.
  EXPECT_EQ(w.DebugText(), lanzhou::W("{ 空 }"));
  // Leading characters up to U+0020 (space, tab, 0x01) are skipped and the ProgID matches
  // regardless of case.
  ASSERT_TRUE(rg_ChuangJianDuiXiang(w, u" \t\x01lanzhou.PROBE", u""));
  // A class id in braces, in lower case, names the same class.
  ASSERT_TRUE(rg_ChuangJianDuiXiang(w, u"{5a0b6e0c-0000-4000-8000-00000000aa01}", u""));
  IUnknown* const before = w.object();
  char expected[48];
  // Builds the expected debug text from the held pointer, printed in upper-case hexadecimal.
  std::snprintf(expected, sizeof expected, " { IUnknown*: 0x%llX }",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(before)));
  EXPECT_EQ(w.DebugText(), lanzhou::Utf8ToWide(expected));

  // Presets a code so each failing creation below can be seen to leave both the object and the
  // last error untouched.
  w.set_last_error(-6);
  for (const char16_t* name : {u"Lanzhou.Nothing", u"", u"   ", u"{not a class id}",
                               u"{5A0B6E0C-0000-4000-8000-00000000AA09}"}) {
    SCOPED_TRACE(lanzhou::WideToUtf8(name));
    EXPECT_FALSE(rg_ChuangJianDuiXiang(w, name, u""));
    EXPECT_EQ(w.object(), before);
    EXPECT_EQ(w.last_error(), -6);
  }

  // Through a type library, and falling back to the ProgID when the library lacks it.
  RegisterTypeLibrary(u"C:\\lib\\probe.tlb", {{u"Probe", kProbeClass}});
  CComObjectWraper typed;
  // The name "probe" is found in the registered library and creates the Probe class.
  EXPECT_TRUE(rg_ChuangJianDuiXiang(typed, u"probe", u"C:\\lib\\probe.tlb"));
  // The library lacks Lanzhou.Plain, so creation falls back to the ProgID and replaces the Probe
  // with a Plain, which a later get shows by failing with -2.
  EXPECT_TRUE(rg_ChuangJianDuiXiang(typed, u"Lanzhou.Plain", u"c:\\LIB\\probe.tlb"));
  EXPECT_EQ(rg_DiaoYongChengYuan<std::int32_t>(typed, 0, u"Count", 0, u""), 0);
  EXPECT_EQ(typed.last_error(), -2);

  // Without an apartment nothing is created.
  CoUninitialize();
  CComObjectWraper none;
  // With the apartment closed, creation fails and the new wrapper stays empty.
  EXPECT_FALSE(rg_ChuangJianDuiXiang(none, u"Lanzhou.Probe", u""));
  EXPECT_TRUE(none.empty());
  // Reopens the apartment so TearDown's CoUninitialize still has one to close.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
}

// rg_DaoZhengShu returns 0 for text that is not a number, for empty, null and array values, and
// converts digits and integers as they are.
TEST(CComVariantWraper, ToIntegerFailsSoftly) {
  const struct {
    const char* label;
    Variant value;
    std::int32_t expected;
  } cases[] = {
      {"text digits", Variant::Text(u"12"), 12},
      {"text letters", Variant::Text(u"abc"), 0},
      {"empty", Variant(), 0},
      {"null",
       [] {
         Variant v;
         v.SetNull();
         return v;
       }(),
       0},
      {"array",
       [] {
         Variant v;
         v.SetByteArray(SafeArray::CreateBytes(0, 4));
         return v;
       }(),
       0},
      {"integer", Variant::I4(-3), -3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(CComVariantWraper(c.value).rg_DaoZhengShu(), c.expected);
  }
}

}  // namespace
