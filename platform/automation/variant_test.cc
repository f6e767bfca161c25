/*
 * Checks VariantChangeType's text and integer conversions and its in-place and by-reference use.
 * It also checks how Variant takes and drops object references on copy, adopt and detach, and the
 * Guid, date and decimal helpers from the included headers. Most tests run case tables, each case
 * labelled with SCOPED_TRACE so a failure names its case. Counted is a stack object whose Release
 * never deletes, so exact reference counts can be compared after each step.
 */
#include "platform/automation/variant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "platform/automation/ole_date.h"

namespace lanzhou::automation {
namespace {

// Builds a table entry from a setter, for the types that have no named constructor on Variant.
Variant Make(std::function<void(Variant&)> set) {
  Variant v;
  set(v);
  return v;
}

Variant Date(const char* iso) {
  Variant v;
  // The optional is dereferenced unchecked, so the text must be a date the parser accepts.
  v.SetDate(*ParseIsoDateTime(iso));
  return v;
}

Variant Dec(const char* text) {
  Variant v;
  v.SetDecimal(*ParseDecimal(text));
  return v;
}

struct TextCase {
  const char* label;
  Variant value;
  const char16_t* text;  // null: the conversion fails
};

TEST(VariantChangeType, ToTextAsTheChineseLocaleShowsIt) {
  // Three cases need a note. 9007199254740993 is one past 2^53, which a double cannot hold, so it
  // shows that integers are printed exactly. 2958466.5 still formats, although converting a number
  // to VT_DATE refuses it. -0.0 prints "0" because RealText returns zero early.
  const TextCase cases[] = {
      {"empty", Variant(), u""},
      {"null", Make([](Variant& v) { v.SetNull(); }), nullptr},
      {"i4", Variant::I4(-42), u"-42"},
      {"i8", Make([](Variant& v) { v.SetI8(9007199254740993); }), u"9007199254740993"},
      {"r8 tenth", Make([](Variant& v) { v.SetR8(0.1); }), u"0.1"},
      {"r8 third", Make([](Variant& v) { v.SetR8(1.0 / 3); }), u"0.333333333333333"},
      {"r8 large", Make([](Variant& v) { v.SetR8(1e20); }), u"1E+20"},
      {"r8 small", Make([](Variant& v) { v.SetR8(-2.5e-7); }), u"-2.5E-07"},
      {"r8 minus zero", Make([](Variant& v) { v.SetR8(-0.0); }), u"0"},
      {"r8 whole", Make([](Variant& v) { v.SetR8(123456789012345.0); }), u"123456789012345"},
      {"r4", Make([](Variant& v) { v.SetR4(0.1f); }), u"0.1"},
      // Without VARIANT_ALPHABOOL a boolean reads as its number.
      {"bool true", Make([](Variant& v) { v.SetBool(true); }), u"-1"},
      {"bool false", Make([](Variant& v) { v.SetBool(false); }), u"0"},
      {"date and time", Date("2024-03-05T14:07:09"), u"2024/3/5 14:07:09"},
      {"date at midnight", Date("2024-03-05T00:00:00"), u"2024/3/5"},
      {"morning", Date("2024-12-25T09:05:03"), u"2024/12/25 9:05:03"},
      {"time only on day zero", Date("1899-12-30T06:30:00"), u"6:30:00"},
      {"before day zero", Date("1899-12-29T06:00:00"), u"1899/12/29 6:00:00"},
      {"last second of a year", Date("9999-12-31T23:59:59"), u"9999/12/31 23:59:59"},
      {"beyond the year 9999", Make([](Variant& v) { v.SetDate(2958466.5); }),
       u"10000/1/1 12:00:00"},
      {"i8 most negative", Make([](Variant& v) { v.SetI8(INT64_MIN); }), u"-9223372036854775808"},
      {"ui8 largest", Make([](Variant& v) { v.SetUI8(UINT64_MAX); }), u"18446744073709551615"},
      {"decimal trailing zeros", Dec("12.50"), u"12.5"},
      {"decimal negative fraction", Dec("-0.001"), u"-0.001"},
      {"decimal whole", Dec("100.000"), u"100"},
      {"error", Make([](Variant& v) { v.SetError(E_FAIL); }), nullptr},
      {"array", Make([](Variant& v) { v.SetByteArray(SafeArray::CreateBytes(0, 2)); }), nullptr},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.label);
    Variant out;
    const HRESULT hr = VariantChangeType(&out, c.value, 0, VT_BSTR);
    // A null expected text means the conversion must fail with DISP_E_TYPEMISMATCH and leave `out`
    // VT_EMPTY.
    if (!c.text) {
      EXPECT_EQ(hr, DISP_E_TYPEMISMATCH);
      EXPECT_EQ(out.vt(), VT_EMPTY);
      continue;
    }
    ASSERT_EQ(hr, S_OK);
    ASSERT_EQ(out.vt(), VT_BSTR);
    EXPECT_EQ(out.bstr().view(), std::u16string_view(c.text));
  }
}

// Booleans become words only when the caller asks for them; either text converts back.
TEST(VariantChangeType, BooleanTextIsANumberUnlessAlphabeticIsAsked) {
  const struct {
    bool value;
    std::uint16_t flags;
    const char16_t* text;
  } cases[] = {{true, 0, u"-1"},
               {false, 0, u"0"},
               {true, VARIANT_ALPHABOOL, u"True"},
               {false, VARIANT_ALPHABOOL, u"False"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + " flags " + std::to_string(c.flags));
    Variant b;
    b.SetBool(c.value);
    Variant text;
    ASSERT_EQ(VariantChangeType(&text, b, c.flags, VT_BSTR), S_OK);
    EXPECT_EQ(text.bstr().view(), std::u16string_view(c.text));
    Variant back;
    // Reads back with flags 0: the boolean reader accepts both the word and the number, whatever
    // flags wrote them.
    ASSERT_EQ(VariantChangeType(&back, text, 0, VT_BOOL), S_OK);
    EXPECT_EQ(back.boolean(), c.value ? VARIANT_TRUE : VARIANT_FALSE);
  }
}

struct IntegerCase {
  const char* label;
  Variant value;
  HRESULT hr;
  std::int32_t result;
};

TEST(VariantChangeType, ToInteger) {
  // A few worked cases. "12.5" gives 12 and "13.5" gives 14, because ties go to even.
  // "99999999999" fits int64 but not int32. 1900-01-01T18:00:00 is day 2.75, counting from day
  // zero 1899-12-30, and rounds to 3.
  const IntegerCase cases[] = {
      {"empty is 0", Variant(), S_OK, 0},
      {"null fails", Make([](Variant& v) { v.SetNull(); }), DISP_E_TYPEMISMATCH, 0},
      {"digits", Variant::Text(u"12"), S_OK, 12},
      {"spaces and sign", Variant::Text(u"  -12 "), S_OK, -12},
      {"thousands", Variant::Text(u"1,234"), S_OK, 1234},
      {"half rounds to even", Variant::Text(u"12.5"), S_OK, 12},
      {"half rounds up to even", Variant::Text(u"13.5"), S_OK, 14},
      {"exponent", Variant::Text(u"1.5e3"), S_OK, 1500},
      {"letters", Variant::Text(u"abc"), DISP_E_TYPEMISMATCH, 0},
      {"digits then letters", Variant::Text(u"12abc"), DISP_E_TYPEMISMATCH, 0},
      {"empty text", Variant::Text(u""), DISP_E_TYPEMISMATCH, 0},
      {"a lone sign", Variant::Text(u"-"), DISP_E_TYPEMISMATCH, 0},
      {"text too large", Variant::Text(u"99999999999"), DISP_E_OVERFLOW, 0},
      {"int32 minimum", Variant::Text(u"-2147483648"), S_OK, INT32_MIN},
      {"r8 rounds to even", Make([](Variant& v) { v.SetR8(2.5); }), S_OK, 2},
      {"r8 too large", Make([](Variant& v) { v.SetR8(3e9); }), DISP_E_OVERFLOW, 0},
      {"r8 not a number", Make([](Variant& v) { v.SetR8(NAN); }), DISP_E_OVERFLOW, 0},
      {"true is -1", Make([](Variant& v) { v.SetBool(true); }), S_OK, -1},
      {"i8 in range", Make([](Variant& v) { v.SetI8(-5); }), S_OK, -5},
      {"i8 out of range", Make([](Variant& v) { v.SetI8(1LL << 40); }), DISP_E_OVERFLOW, 0},
      {"decimal", Dec("-41.5"), S_OK, -42},
      {"date", Date("1900-01-01T18:00:00"), S_OK, 3},
  };
  for (const IntegerCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Starting from 777 shows whether a failed conversion left the destination unchanged.
    Variant out = Variant::I4(777);
    EXPECT_EQ(VariantChangeType(&out, c.value, 0, VT_I4), c.hr);
    // A failed conversion leaves the destination as it was.
    EXPECT_EQ(out.vt(), VT_I4);
    EXPECT_EQ(out.i4(), c.hr == S_OK ? c.result : 777);
  }
}

TEST(VariantChangeType, InPlaceAndThroughReferences) {
  Variant v = Variant::Text(u"42");
  // Converts in place: the text of `v` is read before `v` becomes an integer.
  ASSERT_EQ(VariantChangeType(&v, v, 0, VT_I4), S_OK);
  EXPECT_EQ(v.i4(), 42);

  std::int32_t target = 7;
  Variant ref;
  // A reference to a local int; the conversion reads it through VariantCopyInd.
  ref.SetByRef(VT_I4, &target);
  Variant text;
  ASSERT_EQ(VariantChangeType(&text, ref, 0, VT_BSTR), S_OK);
  EXPECT_EQ(text.bstr().view(), u"7");
}

// Counts its references, so tests can see that variants take and drop them.
class Counted final : public IUnknown {
 public:
  HRESULT QueryInterface(const Guid& iid, void** out) override {
    // Only IID_IUnknown is answered; other interfaces get a null pointer and E_NOINTERFACE.
    if (iid != IID_IUnknown) return *out = nullptr, E_NOINTERFACE;
    AddRef();
    *out = this;
    return S_OK;
  }
  std::uint32_t AddRef() override { return ++refs; }
  // Only counts down; the object lives on the stack and is never deleted.
  std::uint32_t Release() override { return --refs; }
  // Starts at 1 for the test's own hold on the object.
  std::uint32_t refs = 1;
};

TEST(Variant, CopiesTakeTheirOwnReferencesAndArrays) {
  Counted object;
  {
    Variant a;
    a.SetUnknown(&object);
    // SetUnknown took the count to 2, and the copy takes it to 3.
    Variant b = a;
    EXPECT_EQ(object.refs, 3u);
    // AddRef runs first, bringing the count to 4, and Clear then drops the old reference, bringing
    // it back to 3.
    a.SetUnknown(a.unknown());  // setting what it holds keeps the object alive
    EXPECT_EQ(object.refs, 3u);
    b.Clear();
    EXPECT_EQ(object.refs, 2u);
  }
  // Destroying `a` at the end of the scope drops the last reference a variant held.
  EXPECT_EQ(object.refs, 1u);

  Variant bytes;
  auto array = SafeArray::CreateBytes(0, 3);
  array->data()[0] = 9;
  bytes.SetByteArray(std::move(array));
  Variant copy = bytes;
  // The copy owns a cloned array, so writing to it leaves the original byte at 9.
  copy.array()->data()[0] = 1;
  EXPECT_EQ(bytes.array()->data()[0], 9);
}

// Copy assignment over every kind of value that the target may hold, including the value
// it already holds.
TEST(Variant, CopyAssignmentReleasesTheOldValueAndKeepsTheNew) {
  Counted object;
  auto text = [] { return Variant::Text(u"shared text"); };
  auto unknown = [&] {
    Variant v;
    v.SetUnknown(&object);
    return v;
  };
  auto bytes = [] {
    Variant v;
    v.SetByteArray(SafeArray::CreateBytes(0, 2));
    return v;
  };
  // Four kinds of value: a text, an object, a byte array and a plain integer. Every ordered pair
  // is tried, including a kind over itself.
  const std::function<Variant()> makers[] = {text, unknown, bytes, [] { return Variant::I4(7); }};
  for (std::size_t from = 0; from < std::size(makers); ++from) {
    for (std::size_t to = 0; to < std::size(makers); ++to) {
      SCOPED_TRACE(std::to_string(from) + " over " + std::to_string(to));
      {
        const Variant source = makers[from]();
        Variant target = makers[to]();
        target = source;
        EXPECT_EQ(target.vt(), source.vt());
        Variant same = target;
        target = same;  // a value over an equal one (a shared text, the same object)
        // Self-assignment returns at the `this == &other` check.
        target = target;
        EXPECT_EQ(target.vt(), source.vt());
        if (source.vt() == VT_BSTR) {
          EXPECT_EQ(target.bstr().view(), u"shared text");
        }
      }
      // After each scope, every reference taken by the copies has been dropped again.
      EXPECT_EQ(object.refs, 1u);
    }
  }
}

TEST(Variant, AdoptAndDetachMoveAReferenceWithoutCounting) {
  Counted object;
  {
    Variant v;
    // AdoptUnknown does no AddRef, so the reference it takes over is added here.
    object.AddRef();  // the reference the variant adopts
    v.AdoptUnknown(&object);
    EXPECT_EQ(object.refs, 2u);
    // DetachObject hands the reference back without a Release, so the count stays at 2 until
    // `taken->Release()`.
    IUnknown* taken = v.DetachObject();
    EXPECT_EQ(taken, &object);
    EXPECT_EQ(v.vt(), VT_EMPTY);
    EXPECT_EQ(object.refs, 2u);
    taken->Release();
    EXPECT_EQ(v.DetachObject(), nullptr);  // nothing held
    v.SetI4(3);
    EXPECT_EQ(v.DetachObject(), nullptr);  // no object type
    EXPECT_EQ(v.i4(), 3);
  }
  EXPECT_EQ(object.refs, 1u);
}

TEST(Guid, EqualOnlyWhenEveryByteIs) {
  constexpr Guid a = GuidOf("00020400-0000-0000-C000-000000000046");
  // Checked at compile time, so GuidOf and operator== must both be constexpr.
  static_assert(a == IID_IDispatch);
  for (std::size_t byte = 0; byte < sizeof(Guid); ++byte) {
    SCOPED_TRACE(byte);
    Guid b = a;
    // Flipping the lowest bit of each byte in turn must make the Guids unequal, and flipping it
    // back must make them equal, so no byte is skipped by the comparison.
    reinterpret_cast<std::uint8_t*>(&b)[byte] ^= 0x01;
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(a != b);
    reinterpret_cast<std::uint8_t*>(&b)[byte] ^= 0x01;
    EXPECT_TRUE(a == b);
  }
}

TEST(VariantCopyInd, FollowsOneReference) {
  Bstr text(u"abc");
  Variant by_text;
  by_text.SetByRef(VT_BSTR, &text);
  Variant out;
  ASSERT_EQ(VariantCopyInd(&out, by_text), S_OK);
  EXPECT_EQ(out.vt(), VT_BSTR);
  EXPECT_EQ(out.bstr().view(), u"abc");

  Variant inner = Variant::I4(5);
  Variant by_variant;
  by_variant.SetByRef(VT_VARIANT, &inner);
  ASSERT_EQ(VariantCopyInd(&out, by_variant), S_OK);
  EXPECT_EQ(out.vt(), VT_I4);

  Variant nested;
  nested.SetByRef(VT_VARIANT, &by_variant);
  // A reference to a by-reference variant is refused rather than followed a second level.
  EXPECT_EQ(VariantCopyInd(&out, nested), E_INVALIDARG);
}

TEST(OleDate, RejectsWhatIsNoDate) {
  // Rejected inputs include impossible days (February 30, February 29 in 2023), month 13, hour 24,
  // minute 60, a year below 100, a space separator, a trailing 'T' or '.', a 'Z' suffix and
  // slashes.
  for (const char* bad :
       {"", "2024-03-05T", "2024-02-30", "2023-02-29T00:00:00", "2024-13-01", "2024-03-05T24:00:00",
        "2024-03-05T12:60:00", "0099-12-31", "2024-03-05 14:07:09", "2024-03-05T14:07:09.",
        "2024-03-05T14:07:09Z", "2024/03/05"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseIsoDateTime(bad).has_value());
  }
  // 2024 is a leap year, so February 29 parses.
  EXPECT_TRUE(ParseIsoDateTime("2024-02-29").has_value());
  // Fractional seconds round to the nearest second: .6 turns 09 into 10.
  EXPECT_EQ(DateText(*ParseIsoDateTime("2024-03-05T14:07:09.6")), u"2024/3/5 14:07:10");
  EXPECT_EQ(DateText(*ParseIsoDateTime("9999-12-31T23:59:59")), u"9999/12/31 23:59:59");
  EXPECT_EQ(DateText(*ParseIsoDateTime("0100-01-01")), u"100/1/1");
}

TEST(Decimal, ReadsOnlyPlainDecimalText) {
  // ParseDecimal refuses exponents, leading spaces, values of 2^96 or more, and more than 28
  // digits after the point.
  for (const char* bad : {"", "-", ".", "1.2.3", "1e5", " 1", "12a",
                          "79228162514264337593543950336",       // 2^96
                          "0.12345678901234567890123456789"}) {  // 29 digits after the point
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseDecimal(bad).has_value());
  }
  std::int64_t value = 0;
  // The largest decimal parses but does not fit int64, so DecimalToInt64 reports an overflow.
  ASSERT_EQ(DecimalToInt64(*ParseDecimal("79228162514264337593543950335"), &value),
            DISP_E_OVERFLOW);
  ASSERT_EQ(DecimalToInt64(*ParseDecimal("-9223372036854775808"), &value), S_OK);
  EXPECT_EQ(value, INT64_MIN);
  // A negative zero prints as "0".
  EXPECT_EQ(DecimalText(*ParseDecimal("-0.0")), u"0");
}

}  // namespace
}  // namespace lanzhou::automation
