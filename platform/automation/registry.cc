/*
 * Keeps one process-wide table of registered classes and type libraries behind a mutex, plus a
 * per-thread apartment count. Registration calls edit the tables, while lookups and creation read
 * them under the same lock. CoCreateInstance needs the calling thread to have opened an apartment
 * with CoInitializeEx first. It copies the factory pointer out under the lock and calls it after
 * releasing the lock. LoadTypeLib returns a library holding its own copy of the class list. Its
 * FindName makes type information that creates a class through CoCreateInstance.
 */
#include "platform/automation/registry.h"

#include <algorithm>

#include "runtime/mutex.h"

namespace lanzhou::automation {
namespace {

struct TypeLibraryEntry {
  std::u16string file;
  std::vector<std::pair<std::u16string, Guid>> classes;
};

struct Registry {
  Mutex lock;
  std::vector<ClassEntry> classes GUARDED_BY(lock);
  std::vector<TypeLibraryEntry> libraries GUARDED_BY(lock);
};

// Function-local so that registrations made by static initialisers of other libraries
// always find it constructed.
Registry& TheRegistry() {
  // Allocated and never deleted, so the registry stays usable during static destruction as well.
  static Registry* registry = new Registry();
  return *registry;
}

struct Apartment {
  int count = 0;
  std::uint32_t model = 0;
};
// Each thread has its own count. `model` is the coinit value of the first successful
// CoInitializeEx, and later calls are checked against it.
thread_local Apartment apartment;

// The type information of a creatable class inside a type library.
class ClassTypeInfo final : public RefCounted<ITypeInfo> {
 public:
  explicit ClassTypeInfo(const Guid& clsid) : clsid_(clsid) {}

  HRESULT QueryInterface(const Guid& iid, void** out) override {
    return QueryFor(iid, out, {IID_IUnknown});
  }
  HRESULT GetTypeComp(ITypeComp** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  // Creation goes through the registry, so the calling thread needs an open apartment and the
  // class must be registered as an in-process or local server.
  HRESULT CreateInstance(IUnknown* outer, const Guid& iid, void** out) override {
    return CoCreateInstance(clsid_, outer, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, iid, out);
  }

 private:
  const Guid clsid_;
};

class TypeLibrary final : public RefCounted<ITypeLib> {
 public:
  explicit TypeLibrary(std::vector<std::pair<std::u16string, Guid>> classes)
      : classes_(std::move(classes)) {}

  HRESULT QueryInterface(const Guid& iid, void** out) override {
    return QueryFor(iid, out, {IID_IUnknown});
  }
  HRESULT FindName(std::u16string_view name, std::uint32_t, ITypeInfo** infos, DISPID* ids,
                   std::uint16_t* found) override {
    if (!infos || !ids || !found) return E_POINTER;
    std::uint16_t n = 0;
    for (const auto& [class_name, clsid] : classes_) {
      // On entry `*found` is the capacity of `infos` and `ids`. The loop stops once that many are
      // written, and on return `*found` holds the number written. Each written ITypeInfo carries
      // one reference for the caller.
      if (n == *found) break;
      if (!NamesEqual(class_name, name)) continue;
      infos[n] = new ClassTypeInfo(clsid);
      ids[n] = DISPID_UNKNOWN;
      ++n;
    }
    *found = n;
    return S_OK;
  }

 private:
  const std::vector<std::pair<std::u16string, Guid>> classes_;
};

}  // namespace

void RegisterClass(ClassEntry entry) {
  Registry& r = TheRegistry();
  MutexLock lock(&r.lock);
  // Registering an existing class id again replaces the entry in place, so class ids stay unique
  // and keep their position.
  auto it = std::find_if(r.classes.begin(), r.classes.end(),
                         [&](const ClassEntry& e) { return e.clsid == entry.clsid; });
  if (it != r.classes.end()) {
    *it = std::move(entry);
  } else {
    r.classes.push_back(std::move(entry));
  }
}

void UnregisterClass(const Guid& clsid) {
  Registry& r = TheRegistry();
  MutexLock lock(&r.lock);
  std::erase_if(r.classes, [&](const ClassEntry& e) { return e.clsid == clsid; });
}

HRESULT CLSIDFromProgID(std::u16string_view prog_id, Guid* clsid) {
  if (!clsid) return E_INVALIDARG;
  Registry& r = TheRegistry();
  MutexLock lock(&r.lock);
  for (const ClassEntry& e : r.classes) {
    // Entries with an empty ProgID never match, not even an empty query. Among the rest, the first
    // in table order wins.
    if (!e.prog_id.empty() && NamesEqual(e.prog_id, prog_id)) {
      *clsid = e.clsid;
      return S_OK;
    }
  }
  return CO_E_CLASSSTRING;
}

HRESULT CLSIDFromString(std::u16string_view text, Guid* clsid) {
  if (!clsid) return E_INVALIDARG;
  std::optional<Guid> guid = ParseGuid(text);
  if (!guid) return CO_E_CLASSSTRING;
  *clsid = *guid;
  return S_OK;
}

HRESULT CoCreateInstance(const Guid& clsid, IUnknown* outer, std::uint32_t contexts,
                         const Guid& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (apartment.count == 0) return CO_E_NOTINITIALIZED;
  if (outer) return CLASS_E_NOAGGREGATION;
  constexpr std::uint32_t kKnown =
      CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
  // Zero is rejected, and so is any bit outside kKnown: 5 (in-process or local) passes, while 8
  // fails.
  if (contexts == 0 || (contexts & ~kKnown)) return E_INVALIDARG;
  ClassFactory create = nullptr;
  {
    Registry& r = TheRegistry();
    MutexLock lock(&r.lock);
    for (const ClassEntry& e : r.classes) {
      // Class ids are unique in the table, so at most one entry matches. The factory is only
      // copied here and runs after the lock is released.
      if (e.clsid == clsid && (e.contexts & contexts)) create = e.create;
    }
  }
  if (!create) return REGDB_E_CLASSNOTREG;
  ComPtr<IUnknown> object;
  // `object` holds the factory's reference and drops it on return. The caller's reference comes
  // from QueryInterface, so on E_NOINTERFACE the new object is released.
  if (HRESULT hr = create(object.put()); Failed(hr)) return hr;
  return object->QueryInterface(iid, out);
}

HRESULT CoInitializeEx(void*, std::uint32_t coinit) {
  if (apartment.count > 0) {
    // A mismatched model leaves the count unchanged, so the caller has no CoUninitialize to
    // balance.
    if (apartment.model != coinit) return RPC_E_CHANGED_MODE;
    ++apartment.count;
    return S_FALSE;
  }
  apartment.count = 1;
  apartment.model = coinit;
  return S_OK;
}

void CoUninitialize() {
  // Calls beyond the open count are ignored, so the count never goes below zero.
  if (apartment.count > 0) --apartment.count;
}

bool ApartmentOpen() { return apartment.count > 0; }

HRESULT OleRun(IUnknown* object) { return object ? S_OK : E_INVALIDARG; }

void RegisterTypeLibrary(std::u16string file,
                         std::vector<std::pair<std::u16string, Guid>> classes) {
  Registry& r = TheRegistry();
  MutexLock lock(&r.lock);
  // Registering a file name again, in any case, replaces its earlier list, so LoadTypeLib finds
  // the latest one.
  std::erase_if(r.libraries, [&](const TypeLibraryEntry& e) { return NamesEqual(e.file, file); });
  r.libraries.push_back(TypeLibraryEntry{std::move(file), std::move(classes)});
}

HRESULT LoadTypeLib(std::u16string_view file, ITypeLib** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  Registry& r = TheRegistry();
  MutexLock lock(&r.lock);
  for (const TypeLibraryEntry& e : r.libraries) {
    if (NamesEqual(e.file, file)) {
      *out = new TypeLibrary(e.classes);
      return S_OK;
    }
  }
  return TYPE_E_CANTLOADLIBRARY;
}

HRESULT RegisterTypeLib(ITypeLib* library, std::u16string_view, std::u16string_view) {
  return library ? S_OK : E_INVALIDARG;
}

}  // namespace lanzhou::automation
