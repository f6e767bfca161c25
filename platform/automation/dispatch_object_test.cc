/*
 * Tests DispatchObject through a small Calculator object whose type information declares one
 * member of each parameter shape, and the registry functions that create such objects. Each test
 * drives the object only through IDispatch, ITypeComp or the registry calls and checks the result
 * code and what the member saw or wrote. The first test runs all its cases against one object, so
 * a put that succeeds changes the state later cases meet. Registry tests register the class in
 * SetUp and drop it in TearDown. Apartment tests must balance every CoInitializeEx with a
 * CoUninitialize.
 */
#include "platform/automation/dispatch_object.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/automation/registry.h"

namespace lanzhou::automation {
namespace {

// These ids serve twice: the constructor's type information declares each member under one of
// them, and InvokeMember switches on them. A member added to one place but not the other is either
// refused by Invoke or reaches the default case.
enum : DISPID { kAdd = 1, kScale, kJoin, kLimit, kTwice, kSum, kWho, kEcho };

// A small object with one member of each shape Invoke has to check.
class Calculator final : public DispatchObject {
 public:
  // The object starts with one reference, which the caller's pointer takes over; the reference
  // counting test below expects exactly 1 right after creation.
  static HRESULT Create(IUnknown** out) {
    *out = static_cast<IDispatch*>(new Calculator());
    return S_OK;
  }
  // Read by a Limit get and written by a Limit put; a refused put leaves it as it was.
  std::int32_t limit = 10;

 protected:
  // Runs only after DispatchObject has checked the call against the type information. args are in
  // declared order and already converted to the declared types, and a left-out optional still has
  // a slot, marked missing.
  HRESULT InvokeMember(DISPID id, INVOKEKIND kind, std::span<const Variant* const> args,
                       Variant* result, ExcepInfo* excep) override {
    switch (id) {
      case kAdd:
        result->SetI4(args[0]->i4() + args[1]->i4());
        return S_OK;
      case kScale:  // (value, [factor = 2])
        // Scale(3) with the factor left out gives 3 * 2 = 6.0; the I4 3 arrives as R8 because the
        // parameter is declared VT_R8.
        result->SetR8(args[0]->r8() * (args[1]->is_missing() ? 2 : args[1]->r8()));
        return S_OK;
      case kJoin:
        result->SetBstr(Bstr(args[0]->bstr().str() + args[1]->bstr().str()));
        return S_OK;
      case kLimit:
        // Get and put of Limit share one id, so only the invocation kind tells them apart.
        if (kind == INVOKE_PROPERTYGET) {
          result->SetI4(limit);
          return S_OK;
        }
        // A negative value is refused through Raise, which the caller sees as DISP_E_EXCEPTION;
        // limit keeps its old value.
        if (args[0]->i4() < 0) return Raise(excep, 5, u"Calculator", u"negative limit");
        limit = args[0]->i4();
        return S_OK;
      // Invoke lets this run only with a by-reference argument, so the pointer is the caller's own
      // int32 and the doubling shows up there; Twice(21) leaves 42.
      case kTwice:
        *args[0]->byref<std::int32_t>() *= 2;
        return S_OK;
      case kSum: {
        std::int32_t sum = 0;
        // Every extra argument takes the type of the last declared parameter, so a text "3"
        // arrives as I4 3 and Sum(1, 2, "3") gives 6.
        for (const Variant* v : args) sum += v->i4();
        result->SetI4(sum);
        return S_OK;
      }
      // Copying the argument returns exactly what the checks left: a plain value unconverted, a
      // reference already followed.
      case kEcho:  // the value as the member received it
        *result = *args[0];
        return S_OK;
      default:
        // Reached by ids without a case here, such as kWho.
        return DISP_E_MEMBERNOTFOUND;
    }
  }

 private:
  // The type information is the contract Invoke checks against: member kinds, parameter types,
  // optional, by-reference and variable-argument flags, and the read-only data member Who.
  Calculator()
      : DispatchObject(TypeInfo::Builder()
                           .Method(u"Add", kAdd, {In(VT_I4), In(VT_I4)}, VT_I4)
                           .Method(u"Scale", kScale, {In(VT_R8), Optional(VT_R8)}, VT_R8)
                           .Method(u"Join", kJoin, {In(VT_BSTR), In(VT_BSTR)}, VT_BSTR)
                           .Get(u"Limit", kLimit, VT_I4)
                           .Put(u"Limit", kLimit, VT_I4)
                           .Method(u"Twice", kTwice, {ByRef(VT_I4)})
                           .Method(u"Sum", kSum, {In(VT_I4)}, VT_I4, /*varargs=*/true)
                           .Var(u"Who", kWho, VT_BSTR, /*read_only=*/true)
                           .Get(u"Echo", kEcho, VT_VARIANT, {In(VT_VARIANT)})
                           .Build()) {}
};

// One call through IDispatch::Invoke and the result code it must give.
struct InvokeCase {
  // Shown by SCOPED_TRACE when the case fails.
  const char* label;
  DISPID id;
  // Dispatch flags passed to Invoke, one of the DISPATCH_* bits.
  std::uint16_t flags;
  std::vector<Variant> args;  // in call order
  // When true, the call passes DISPID_PROPERTYPUT as its single named argument, which names the
  // value of a put.
  bool named_put;
  // Expected result code of Invoke.
  HRESULT hr;
};

// Turns a case into an IDispatch::Invoke call. Arguments are reversed because IDispatch takes them
// last first; after that the named argument, if any, refers to the first slot, which is the last
// argument in call order, the value of a put. For a Limit put of 4 the slots are [4] and the named
// id DISPID_PROPERTYPUT.
HRESULT Invoke(IDispatch* object, const InvokeCase& c, Variant* result) {
  // params points into this vector, which must live until Invoke returns.
  std::vector<Variant> reversed(c.args.rbegin(), c.args.rend());
  DISPID put = DISPID_PROPERTYPUT;
  // Field order: argument slots, named ids, argument count, named count.
  DispParams params{reversed.data(), c.named_put ? &put : nullptr,
                    static_cast<std::uint32_t>(reversed.size()), c.named_put ? 1u : 0u};
  return object->Invoke(c.id, IID_NULL, GetUserDefaultLCID(), c.flags, &params, result, nullptr,
                        nullptr);
}

// Cases share one object and run in order, so the successful put sets limit to 4 before the
// refused put of -1.
TEST(DispatchObject, ChecksEveryCallBeforeTheMemberRuns) {
  Variant bad_type;
  // A by-reference variant of a type Invoke does not know, which must give DISP_E_BADVARTYPE; the
  // null pointer is never followed.
  bad_type.SetByRef(0x0FFF, nullptr);
  // "number too large" needs conversion to fail with DISP_E_OVERFLOW because 99999999999 exceeds
  // the range of int32. "method called as a put" passes no arguments but a named one so that only
  // the kind can be at fault.
  const InvokeCase cases[] = {
      {"plain call", kAdd, DISPATCH_METHOD, {Variant::I4(2), Variant::I4(3)}, false, S_OK},
      {"text converts to the declared type",
       kAdd,
       DISPATCH_METHOD,
       {Variant::Text(u"2"), Variant::I4(3)},
       false,
       S_OK},
      {"unknown dispatch id", 99, DISPATCH_METHOD, {}, false, DISP_E_MEMBERNOTFOUND},
      {"method called as a put", kAdd, DISPATCH_PROPERTYPUT, {}, true, DISP_E_MEMBERNOTFOUND},
      {"too many arguments",
       kAdd,
       DISPATCH_METHOD,
       {Variant::I4(1), Variant::I4(2), Variant::I4(3)},
       false,
       DISP_E_BADPARAMCOUNT},
      {"too few arguments", kAdd, DISPATCH_METHOD, {Variant::I4(1)}, false, DISP_E_BADPARAMCOUNT},
      {"optional left out", kScale, DISPATCH_METHOD, {Variant::I4(3)}, false, S_OK},
      {"optional passed as missing",
       kScale,
       DISPATCH_METHOD,
       {Variant::I4(3), Variant::Missing()},
       false,
       S_OK},
      {"required passed as missing",
       kAdd,
       DISPATCH_METHOD,
       {Variant::Missing(), Variant::I4(3)},
       false,
       DISP_E_PARAMNOTOPTIONAL},
      {"text that is no number",
       kAdd,
       DISPATCH_METHOD,
       {Variant::Text(u"x"), Variant::I4(3)},
       false,
       DISP_E_TYPEMISMATCH},
      {"number too large",
       kAdd,
       DISPATCH_METHOD,
       {Variant::Text(u"99999999999"), Variant::I4(3)},
       false,
       DISP_E_OVERFLOW},
      {"unknown variant type",
       kAdd,
       DISPATCH_METHOD,
       {bad_type, Variant::I4(3)},
       false,
       DISP_E_BADVARTYPE},
      {"named argument on a method",
       kAdd,
       DISPATCH_METHOD,
       {Variant::I4(1), Variant::I4(2)},
       true,
       DISP_E_NONAMEDARGS},
      {"put without the named value",
       kLimit,
       DISPATCH_PROPERTYPUT,
       {Variant::I4(4)},
       false,
       DISP_E_PARAMNOTFOUND},
      {"put", kLimit, DISPATCH_PROPERTYPUT, {Variant::I4(4)}, true, S_OK},
      {"member raises", kLimit, DISPATCH_PROPERTYPUT, {Variant::I4(-1)}, true, DISP_E_EXCEPTION},
      {"by reference needs a reference",
       kTwice,
       DISPATCH_METHOD,
       {Variant::I4(4)},
       false,
       DISP_E_TYPEMISMATCH},
      {"variable arguments",
       kSum,
       DISPATCH_METHOD,
       {Variant::I4(1), Variant::I4(2), Variant::Text(u"3")},
       false,
       S_OK},
      {"read-only data member put",
       kWho,
       DISPATCH_PROPERTYPUT,
       {Variant::Text(u"x")},
       true,
       DISP_E_MEMBERNOTFOUND},
  };
  ComPtr<IUnknown> unknown;
  // Create hands out IUnknown; As queries for IDispatch and adds the reference object holds.
  ASSERT_EQ(Calculator::Create(unknown.put()), S_OK);
  ComPtr<IDispatch> object;
  ASSERT_EQ(unknown.As(IID_IDispatch, &object), S_OK);
  for (const InvokeCase& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh result for each case, so a case never sees what the previous one wrote.
    Variant result;
    EXPECT_EQ(Invoke(object.get(), c, &result), c.hr);
  }
}

// A by-reference argument lets the member write into the caller's variable: 21 doubled through the
// reference is 42.
TEST(DispatchObject, ReferenceArgumentsAreWrittenBack) {
  ComPtr<IUnknown> unknown;
  Calculator::Create(unknown.put());
  ComPtr<IDispatch> object;
  unknown.As(IID_IDispatch, &object);
  std::int32_t value = 21;
  Variant ref;
  ref.SetByRef(VT_I4, &value);
  // One positional argument, no named ones.
  DispParams params{&ref, nullptr, 1, 0};
  // A null result is allowed; Twice returns nothing.
  ASSERT_EQ(
      object->Invoke(kTwice, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr),
      S_OK);
  EXPECT_EQ(value, 42);
}

// A member with one VT_VARIANT parameter (a collection's Item) gets a plain value as it was
// passed; everything else is checked and followed as for any parameter.
TEST(DispatchObject, OneVariantParameterGetsWhatTheChecksLeave) {
  ComPtr<IUnknown> unknown;
  Calculator::Create(unknown.put());
  ComPtr<IDispatch> object;
  unknown.As(IID_IDispatch, &object);
  // Echo should return the followed value VT_I4 7, not the reference itself.
  std::int32_t referenced = 7;
  Variant reference;
  reference.SetByRef(VT_I4, &referenced);
  Variant bad_type;
  // An unknown by-reference type, refused before the member runs.
  bad_type.SetByRef(0x0FFF, nullptr);
  struct Case {
    const char* label;
    Variant arg;
    HRESULT hr;
    VARTYPE received;  // when the call succeeds
  };
  const Case cases[] = {
      {"a plain value", Variant::I4(7), S_OK, VT_I4},
      {"a text", Variant::Text(u"Name"), S_OK, VT_BSTR},
      {"a reference is followed", reference, S_OK, VT_I4},
      {"missing where the parameter is required", Variant::Missing(), DISP_E_PARAMNOTOPTIONAL,
       VT_EMPTY},
      {"an unknown variant type", bad_type, DISP_E_BADVARTYPE, VT_EMPTY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // DispParams takes a non-const Variant and the cases are const, so each call works on a copy.
    Variant arg = c.arg;
    DispParams params{&arg, nullptr, 1, 0};
    Variant result;
    ASSERT_EQ(object->Invoke(kEcho, IID_NULL, 0, DISPATCH_PROPERTYGET, &params, &result, nullptr,
                             nullptr),
              c.hr);
    // A failed call leaves no result worth checking.
    if (c.hr != S_OK) continue;
    EXPECT_EQ(result.vt(), c.received);
    // Both the plain value and the followed reference must give 7.
    if (c.received == VT_I4) {
      EXPECT_EQ(result.i4(), 7);
    }
  }
}

TEST(TypeInfo, BindsNamesWithoutRegardToCaseAndByKind) {
  ComPtr<IUnknown> unknown;
  Calculator::Create(unknown.put());
  ComPtr<IDispatch> object;
  unknown.As(IID_IDispatch, &object);
  ComPtr<ITypeInfo> info;
  ASSERT_EQ(object->GetTypeInfo(0, 0, info.put()), S_OK);
  // The object has only one type information, at index 0.
  EXPECT_EQ(object->GetTypeInfo(1, 0, info.put()), DISP_E_BADINDEX);
  // Fetched again so that info holds the index-0 type information whatever the failed call left in
  // it.
  object->GetTypeInfo(0, 0, info.put());
  ComPtr<ITypeComp> comp;
  ASSERT_EQ(info->GetTypeComp(comp.put()), S_OK);

  ComPtr<ITypeInfo> bound_info;
  DescKind kind;
  BindPtr bound;
  // "lIMIT" binds although only "Limit" is declared, and its hash matches because the hash ignores
  // ASCII case. Asking for a put returns the put accessor, not the get that shares the id.
  ASSERT_EQ(comp->Bind(u"lIMIT", LHashValOfName(u"Limit"), INVOKE_PROPERTYPUT, bound_info.put(),
                       &kind, &bound),
            S_OK);
  ASSERT_EQ(kind, DescKind::kFuncDesc);
  EXPECT_EQ(bound.func->invkind, INVOKE_PROPERTYPUT);
  // A name bound for the wrong kind is not found; a data member binds for any kind.
  comp->Bind(u"Add", LHashValOfName(u"Add"), INVOKE_PROPERTYGET, bound_info.put(), &kind, &bound);
  EXPECT_EQ(kind, DescKind::kNone);
  // Who is a data member, which binds for any kind, even INVOKE_FUNC.
  comp->Bind(u"who", LHashValOfName(u"who"), INVOKE_FUNC, bound_info.put(), &kind, &bound);
  EXPECT_EQ(kind, DescKind::kVarDesc);
}

TEST(TypeInfo, NameHashesAgreeWhenNamesDifferOnlyInCase) {
  const struct {
    std::u16string_view a, b;
    bool equal;
  } cases[] = {
      {u"", u"", true},
      {u"a", u"A", true},
      {u"Item", u"iTEM", true},                // one block of four
      {u"Value", u"VALUE", true},              // a block and one more
      {u"RecordCount", u"recordcount", true},  // two blocks and three more
      {u"MoveNext", u"MOVEnext", true},        // exactly two blocks
      {u"附加信息", u"附加信息", true},
      {u"Item", u"Iten", false},
      {u"Value", u"Valu", false},
      {u"@", u"`", false},  // differ in bit 0x20 but are no letters
      {u"a_b",
       u"a\x7F"
       u"b",
       false},
      {u"é", u"É", false},  // only ASCII letters fold
  };
  // Each pair is checked in both orders. Only equal pairs must hash alike; unequal names may still
  // collide, as the next test shows.
  for (const auto& c : cases) {
    // The trace label narrows each code unit to char.
    SCOPED_TRACE(std::string(c.a.begin(), c.a.end()));
    EXPECT_EQ(NamesEqual(c.a, c.b), c.equal);
    EXPECT_EQ(NamesEqual(c.b, c.a), c.equal);
    if (c.equal) {
      EXPECT_EQ(LHashValOfName(c.a), LHashValOfName(c.b));
    }
  }
}

// Names whose hashes collide are still told apart by comparing them.
TEST(TypeInfo, BindComparesNamesWhoseHashesCollide) {
  // "_" and 0x7F, like "@" and "`", differ only in bit 0x20, which the hash clears, so each
  // declared name has a hash twin that must not bind.
  ComPtr<TypeInfo> type = TypeInfo::Builder().Get(u"a_b", 1, VT_I4).Get(u"@", 2, VT_I4).Build();
  // Precondition: the hashes do collide; without it the cases below would prove nothing.
  ASSERT_EQ(LHashValOfName(u"a_b"), LHashValOfName(u"a\x7F"
                                                   u"b"));
  ASSERT_EQ(LHashValOfName(u"@"), LHashValOfName(u"`"));
  ComPtr<ITypeComp> comp;
  ASSERT_EQ(type->GetTypeComp(comp.put()), S_OK);
  const struct {
    std::u16string_view name;
    DISPID id;  // DISPID_UNKNOWN: not found
  } cases[] = {{u"a_b", 1},
               {u"A_B", 1},
               {u"a\x7F"
                u"b",
                DISPID_UNKNOWN},
               {u"@", 2},
               {u"`", DISPID_UNKNOWN}};
  // A found name gives the get accessor with the declared id and, as bound_info, this very type
  // information; a twin gives kNone and no type information.
  for (const auto& c : cases) {
    // Traced by expected id, since some names are not printable.
    SCOPED_TRACE(static_cast<int>(c.id));
    ComPtr<ITypeInfo> bound_info;
    DescKind kind = DescKind::kNone;
    BindPtr bound;
    ASSERT_EQ(comp->Bind(c.name, LHashValOfName(c.name), INVOKE_PROPERTYGET, bound_info.put(),
                         &kind, &bound),
              S_OK);
    if (c.id == DISPID_UNKNOWN) {
      EXPECT_EQ(kind, DescKind::kNone);
      EXPECT_FALSE(bound_info);
    } else {
      ASSERT_EQ(kind, DescKind::kFuncDesc);
      EXPECT_EQ(bound.func->memid, c.id);
      EXPECT_EQ(bound_info.get(), static_cast<ITypeInfo*>(type.get()));
    }
  }
}

// Static type information is never deleted, whatever references come and go.
TEST(TypeInfo, StaticTypeInformationIgnoresItsReferences) {
  // Static so that it outlives the test; BuildStatic makes type information whose reference count
  // does not free it.
  static const ComPtr<TypeInfo> type = TypeInfo::Builder().Get(u"Value", 0, VT_I4).BuildStatic();
  ITypeInfo* info = type.get();
  // Three releases more than the test holds would destroy counted type information; this one must
  // stay usable afterwards.
  for (int i = 0; i < 3; ++i) info->Release();
  ComPtr<ITypeComp> comp;
  ASSERT_EQ(info->GetTypeComp(comp.put()), S_OK);
  ComPtr<ITypeInfo> bound_info;
  DescKind kind = DescKind::kNone;
  BindPtr bound;
  // A lower-case name binds to the declared "Value".
  comp->Bind(u"value", LHashValOfName(u"value"), INVOKE_PROPERTYGET, bound_info.put(), &kind,
             &bound);
  EXPECT_EQ(kind, DescKind::kFuncDesc);
}

// A dispatch value converted to VT_UNKNOWN in place ends with exactly one reference of its
// own, and the conversion back gives a VT_DISPATCH again.
TEST(VariantChangeType, ObjectsConvertInPlaceWithBalancedReferences) {
  ComPtr<IUnknown> unknown;
  Calculator::Create(unknown.put());
  IUnknown* raw = unknown.get();
  // AddRef then Release leaves the count unchanged and returns it, so refs() reads the current
  // count.
  auto refs = [raw] {
    raw->AddRef();
    return raw->Release();
  };
  ASSERT_EQ(refs(), 1u);
  Variant v;
  // The variant takes its own reference: 2.
  v.SetDispatch(static_cast<IDispatch*>(raw));
  ASSERT_EQ(refs(), 2u);
  // Source and destination are the same variant: it drops its dispatch reference and keeps the
  // unknown one, so the count stays 2.
  ASSERT_EQ(VariantChangeType(&v, v, 0, VT_UNKNOWN), S_OK);
  EXPECT_EQ(v.vt(), VT_UNKNOWN);
  EXPECT_EQ(v.unknown(), raw);
  EXPECT_EQ(refs(), 2u);
  Variant other;
  // Converting into another variant adds that variant's reference: 3.
  ASSERT_EQ(VariantChangeType(&other, v, 0, VT_DISPATCH), S_OK);
  EXPECT_EQ(other.vt(), VT_DISPATCH);
  EXPECT_EQ(refs(), 3u);
  // Clearing both variants releases their references, leaving only unknown's.
  other.Clear();
  v.Clear();
  EXPECT_EQ(refs(), 1u);
}

// Creation and the apartment, through a class registered by this test.
constexpr Guid kCalculatorClass = GuidOf("0C1A7C40-3B1D-4F51-9E2A-5B8C0D7A1F99");

// Registers the Calculator class under a prog id before each test and removes it after, so every
// test starts from the same registry.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterClass(ClassEntry{kCalculatorClass, u"Lanzhou.Calculator", &Calculator::Create,
                             CLSCTX_INPROC_SERVER});
  }
  void TearDown() override { UnregisterClass(kCalculatorClass); }
};

TEST_F(RegistryTest, FindsClassesByProgIdOrClassId) {
  Guid clsid;
  // Prog ids are found without regard to case.
  EXPECT_EQ(CLSIDFromProgID(u"lanzhou.CALCULATOR", &clsid), S_OK);
  EXPECT_EQ(clsid, kCalculatorClass);
  EXPECT_EQ(CLSIDFromProgID(u"Lanzhou.Calculator2", &clsid), CO_E_CLASSSTRING);
  // Lower-case hex digits are read; GuidText writes them back in upper case.
  EXPECT_EQ(CLSIDFromString(u"{0c1a7c40-3b1d-4f51-9e2a-5b8c0d7a1f99}", &clsid), S_OK);
  EXPECT_EQ(clsid, kCalculatorClass);
  EXPECT_EQ(GuidText(clsid), u"{0C1A7C40-3B1D-4F51-9E2A-5B8C0D7A1F99}");
  // Rejected forms: empty, one digit short, no braces, a non-hex digit, and "+" where a dash must
  // be.
  for (const char16_t* bad :
       {u"", u"{0C1A7C40-3B1D-4F51-9E2A-5B8C0D7A1F9}", u"0C1A7C40-3B1D-4F51-9E2A-5B8C0D7A1F99",
        u"{0C1A7C40-3B1D-4F51-9E2A-5B8C0D7A1F9G}", u"{0C1A7C40+3B1D-4F51-9E2A-5B8C0D7A1F99}"}) {
    EXPECT_EQ(CLSIDFromString(bad, &clsid), CO_E_CLASSSTRING);
  }
}

TEST_F(RegistryTest, CreationNeedsAnOpenApartment) {
  ComPtr<IUnknown> object;
  // No apartment is open yet, so creation fails.
  EXPECT_EQ(CoCreateInstance(kCalculatorClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             object.put_void()),
            CO_E_NOTINITIALIZED);
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  // A second call in the same mode gives S_FALSE and must be balanced by its own CoUninitialize.
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
  // Asking for another mode fails and is not counted, since two CoUninitialize calls close the
  // apartment below.
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
  EXPECT_EQ(CoCreateInstance(kCalculatorClass, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                             object.put_void()),
            S_OK);
  // The class was registered for in-process creation only.
  EXPECT_EQ(CoCreateInstance(kCalculatorClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown,
                             object.put_void()),
            REGDB_E_CLASSNOTREG);
  // A context value outside those the registry accepts is refused as an invalid argument.
  EXPECT_EQ(CoCreateInstance(kCalculatorClass, nullptr, 0x100, IID_IUnknown, object.put_void()),
            E_INVALIDARG);
  CoUninitialize();
  // Two successful opens need two closes; after one the apartment is still open.
  EXPECT_TRUE(ApartmentOpen());
  CoUninitialize();
  EXPECT_FALSE(ApartmentOpen());
}

TEST_F(RegistryTest, TypeLibrariesCreateTheirClasses) {
  // Makes the library file name find the class by its name.
  RegisterTypeLibrary(u"calc.tlb", {{u"Calculator", kCalculatorClass}});
  ComPtr<ITypeLib> library;
  EXPECT_EQ(LoadTypeLib(u"missing.tlb", library.put()), TYPE_E_CANTLOADLIBRARY);
  // The library file name is matched without regard to case.
  ASSERT_EQ(LoadTypeLib(u"CALC.TLB", library.put()), S_OK);
  ITypeInfo* info = nullptr;
  DISPID id;
  // On entry the most results wanted; on return the number found.
  std::uint16_t found = 1;
  ASSERT_EQ(library->FindName(u"calculator", 0, &info, &id, &found), S_OK);
  ASSERT_EQ(found, 1);
  // Takes over the reference FindName handed out without adding another.
  ComPtr<ITypeInfo> type = ComPtr<ITypeInfo>::Adopt(info);
  // Opened before creating, as CoCreateInstance needed above; closed again at the end.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  ComPtr<IUnknown> object;
  EXPECT_EQ(type->CreateInstance(nullptr, IID_IUnknown, object.put_void()), S_OK);
  CoUninitialize();
}

}  // namespace
}  // namespace lanzhou::automation
