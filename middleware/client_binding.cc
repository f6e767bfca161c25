/*
 * Resolves the client library's ten exports through a fixed table. Resolve walks the rows in
 * order: each row's library is opened once through Load, which caches handles by name in
 * libraries_, and its export is looked up with dlsym. Only after every row has succeeded are the
 * addresses copied into the typed exports_. A failure returns a BindingError with code -1 and a
 * description built from one of the two message templates, and leaves exports_ as it was. Unload
 * forgets the table and the exports and closes the handles in reverse order; TheClientBinding
 * gives the one process-wide instance.
 */
#include "middleware/client_binding.h"

#include <dlfcn.h>

#include <cstring>

namespace lanzhou::middleware {
namespace {

// The entry address as the function pointer type it is declared with.
template <class F>
void Assign(F& entry, void* address) {
  // The byte copy is only meaningful when a function pointer and void* have the same size, which
  // the assertion checks at compile time. Copying the bytes avoids a cast between an object
  // pointer and a function pointer.
  static_assert(sizeof(F) == sizeof(void*));
  std::memcpy(&entry, &address, sizeof entry);
}

// True only for "@" followed by at least one digit and nothing else: "@12" is an ordinal, while
// "@" and "@1a" are not.
bool IsOrdinal(const char* name) {
  if (name[0] != '@' || name[1] == '\0') return false;
  for (const char* p = name + 1; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  return true;
}

// Only the first "%s" is replaced. ExportMissingFailure replaces twice, so the library name fills
// the first slot and the export name the second.
CWString Replace(CWString pattern, std::u16string_view value) {
  const std::size_t at = pattern.find(u"%s");
  if (at != CWString::npos) pattern.replace(at, 2, value);
  return pattern;
}

}  // namespace

CWString LibraryLoadFailure(const CWString& library) {
  return Replace(W("载入运行时所需要的外部动态链接库文件\"%s\"失败!"), library);
}

CWString ExportMissingFailure(const CWString& library, const std::string& export_name) {
  return Replace(Replace(W("在外部动态链接库\"%s\"中未找到所需要的输出函数\"%s\"!"), library),
                 Utf8ToWide(export_name));
}

// Only row 0 names a library. The empty names on the other rows make Resolve carry that name
// forward, so all ten rows use libCLIENT.so.
ClientBinding::ClientBinding()
    : rows_{{
          {kClientLibrary, "ljsjk", nullptr},
          {u"", "qlj", nullptr},
          {u"", "zxsql", nullptr},
          {u"", "qxgjzjj", nullptr},
          {u"", "qxgjwjcs", nullptr},
          {u"", "gjzjj", nullptr},
          {u"", "sflj", nullptr},
          {u"", "fsxx", nullptr},
          {u"", "gbzjj", nullptr},
          {u"", "cshzjj", nullptr},
      }} {}

ClientBinding::~ClientBinding() { Unload(); }

void* ClientBinding::Load(const std::string& library, const std::string& program_folder,
                          const std::optional<std::string>& plain_name_override) {
  // A library this binding has already opened returns its cached handle, so the ten rows open it
  // only once.
  for (const auto& [name, handle] : libraries_) {
    if (name == library) return handle;
  }
  void* handle = nullptr;
  // The program-folder attempt is skipped when the folder is empty, leaving only the plain-name
  // attempt.
  if (!program_folder.empty()) {
    const std::string path = program_folder + "/" + library;
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  if (handle == nullptr) {
    // The second attempt uses the override when it is set. A name without a slash goes through
    // dlopen's search order, and a name with a slash is opened as that path.
    const std::string plain = plain_name_override.value_or(library);
    handle = dlopen(plain.c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  // Only successful loads are recorded, so a failed name is tried again by the next Resolve.
  if (handle != nullptr) libraries_.emplace_back(library, handle);
  return handle;
}

std::optional<BindingError> ClientBinding::Resolve(
    const std::string& program_folder, const std::optional<std::string>& plain_name_override) {
  CWString library;
  for (rg_BindingRow& row : rows_) {
    // An empty row name keeps the library from the row before.
    if (row.library[0] != u'\0') library = row.library;
    void* handle = Load(WideToUtf8(library), program_folder, plain_name_override);
    if (handle == nullptr) return BindingError{-1, LibraryLoadFailure(library)};
    // Ordinal names are never passed to dlsym, so such a row always fails as a missing export.
    row.address = IsOrdinal(row.export_name) ? nullptr : dlsym(handle, row.export_name);
    if (row.address == nullptr) {
      return BindingError{-1, ExportMissingFailure(library, row.export_name)};
    }
  }
  // Reached only when all ten rows have resolved. The typed entries are filled by row position, so
  // the constructor's row order must match these indices.
  Assign(exports_.ljsjk, rows_[0].address);
  Assign(exports_.qlj, rows_[1].address);
  Assign(exports_.zxsql, rows_[2].address);
  Assign(exports_.qxgjzjj, rows_[3].address);
  Assign(exports_.qxgjwjcs, rows_[4].address);
  Assign(exports_.gjzjj, rows_[5].address);
  Assign(exports_.sflj, rows_[6].address);
  Assign(exports_.fsxx, rows_[7].address);
  Assign(exports_.gbzjj, rows_[8].address);
  Assign(exports_.cshzjj, rows_[9].address);
  resolved_ = true;
  return std::nullopt;
}

void ClientBinding::Unload() {
  // Entries are cleared before the handles are closed, so no entry is left pointing into a closed
  // library.
  exports_ = ClientExports{};
  for (rg_BindingRow& row : rows_) row.address = nullptr;
  resolved_ = false;
  // Freed in reverse load order.
  for (auto it = libraries_.rbegin(); it != libraries_.rend(); ++it) dlclose(it->second);
  libraries_.clear();
}

ClientBinding& TheClientBinding() {
  // Never destroyed: the exit handlers unload it explicitly, in their order.
  static ClientBinding* const binding = new ClientBinding;
  return *binding;
}

}  // namespace lanzhou::middleware
