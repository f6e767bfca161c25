// Result codes of the automation model: the values every call of the model returns.
//
// A negative code is a failure. The values are those of the platform the program was
// written for, so that code reading them (the program's late-bound call) maps them as it
// would there.
#pragma once

#include <cstdint>

namespace lanzhou::automation {

using HRESULT = std::int32_t;

inline constexpr bool Succeeded(HRESULT hr) { return hr >= 0; }
inline constexpr bool Failed(HRESULT hr) { return hr < 0; }

inline constexpr HRESULT MakeCode(std::uint32_t bits) { return static_cast<HRESULT>(bits); }

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;

inline constexpr HRESULT E_NOTIMPL = MakeCode(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = MakeCode(0x80004002);
inline constexpr HRESULT E_POINTER = MakeCode(0x80004003);
inline constexpr HRESULT E_FAIL = MakeCode(0x80004005);
inline constexpr HRESULT E_UNEXPECTED = MakeCode(0x8000FFFF);
inline constexpr HRESULT E_OUTOFMEMORY = MakeCode(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = MakeCode(0x80070057);

inline constexpr HRESULT REGDB_E_CLASSNOTREG = MakeCode(0x80040154);
inline constexpr HRESULT CO_E_NOTINITIALIZED = MakeCode(0x800401F0);
inline constexpr HRESULT CO_E_CLASSSTRING = MakeCode(0x800401F3);
inline constexpr HRESULT CONNECT_E_NOCONNECTION = MakeCode(0x80040200);
inline constexpr HRESULT CONNECT_E_ADVISELIMIT = MakeCode(0x80040201);
inline constexpr HRESULT CONNECT_E_CANNOTCONNECT = MakeCode(0x80040202);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = MakeCode(0x80040110);
inline constexpr HRESULT RPC_E_CHANGED_MODE = MakeCode(0x80010106);
inline constexpr HRESULT TYPE_E_ELEMENTNOTFOUND = MakeCode(0x8002802B);
inline constexpr HRESULT TYPE_E_CANTLOADLIBRARY = MakeCode(0x80029C4A);

inline constexpr HRESULT DISP_E_UNKNOWNINTERFACE = MakeCode(0x80020001);
inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = MakeCode(0x80020003);
inline constexpr HRESULT DISP_E_PARAMNOTFOUND = MakeCode(0x80020004);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = MakeCode(0x80020005);
inline constexpr HRESULT DISP_E_UNKNOWNNAME = MakeCode(0x80020006);
inline constexpr HRESULT DISP_E_NONAMEDARGS = MakeCode(0x80020007);
inline constexpr HRESULT DISP_E_BADVARTYPE = MakeCode(0x80020008);
inline constexpr HRESULT DISP_E_EXCEPTION = MakeCode(0x80020009);
inline constexpr HRESULT DISP_E_OVERFLOW = MakeCode(0x8002000A);
inline constexpr HRESULT DISP_E_BADINDEX = MakeCode(0x8002000B);
inline constexpr HRESULT DISP_E_BADPARAMCOUNT = MakeCode(0x8002000E);
inline constexpr HRESULT DISP_E_PARAMNOTOPTIONAL = MakeCode(0x8002000F);

}  // namespace lanzhou::automation
