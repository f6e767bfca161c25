// The class registry and object creation of the automation model, with the apartment
// calls that go with them.
//
// Classes are registered by class id, with an optional ProgID (looked up without regard
// to case) and the creation contexts they serve. Creation needs an apartment on the
// calling thread (CoInitializeEx); the apartment is a per-thread count, and objects once
// created stay usable after it closes. Every function may be called on any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/automation/interfaces.h"

namespace lanzhou::automation {

inline constexpr std::uint32_t CLSCTX_INPROC_SERVER = 1;
inline constexpr std::uint32_t CLSCTX_INPROC_HANDLER = 2;
inline constexpr std::uint32_t CLSCTX_LOCAL_SERVER = 4;
inline constexpr std::uint32_t CLSCTX_REMOTE_SERVER = 16;

inline constexpr std::uint32_t COINIT_MULTITHREADED = 0;
inline constexpr std::uint32_t COINIT_APARTMENTTHREADED = 2;

// Makes a new instance, with one reference for the caller.
using ClassFactory = HRESULT (*)(IUnknown** out);

struct ClassEntry {
  Guid clsid;
  std::u16string prog_id;  // may be empty
  ClassFactory create = nullptr;
  std::uint32_t contexts = CLSCTX_INPROC_SERVER;
};

// Adds a class, replacing one with the same class id.
void RegisterClass(ClassEntry entry);
void UnregisterClass(const Guid& clsid);

// CO_E_CLASSSTRING for a ProgID that no class has.
HRESULT CLSIDFromProgID(std::u16string_view prog_id, Guid* clsid);
// Reads "{…}"; CO_E_CLASSSTRING when malformed.
HRESULT CLSIDFromString(std::u16string_view text, Guid* clsid);

// CO_E_NOTINITIALIZED without an apartment on this thread, CLASS_E_NOAGGREGATION with an
// outer object, E_INVALIDARG for unknown context bits, REGDB_E_CLASSNOTREG for a class
// that is not registered for any of `contexts`; else the new object's `iid` interface.
HRESULT CoCreateInstance(const Guid& clsid, IUnknown* outer, std::uint32_t contexts,
                         const Guid& iid, void** out);

// Opens (or counts again) this thread's apartment: S_OK the first time, S_FALSE after,
// RPC_E_CHANGED_MODE for a different concurrency model (not counted).
HRESULT CoInitializeEx(void* reserved, std::uint32_t coinit);
// Closes one count of this thread's apartment.
void CoUninitialize();
bool ApartmentOpen();

// Puts an object into its running state. Objects of this model are always running.
HRESULT OleRun(IUnknown* object);

// Type libraries: a named list of creatable classes. LoadTypeLib finds one registered
// under `file` (case-insensitive); TYPE_E_CANTLOADLIBRARY otherwise.
void RegisterTypeLibrary(std::u16string file, std::vector<std::pair<std::u16string, Guid>> classes);
HRESULT LoadTypeLib(std::u16string_view file, ITypeLib** out);
// Records a loaded library as registered; nothing else is kept.
HRESULT RegisterTypeLib(ITypeLib* library, std::u16string_view full_path,
                        std::u16string_view help_dir);

}  // namespace lanzhou::automation
