// The binding of the middleware client library (libCLIENT.so): the table of its ten exports,
// resolved once at start, and typed access to them.
//
// The table's rows, in order: ljsjk, qlj, zxsql, qxgjzjj, qxgjwjcs, gjzjj, sflj, fsxx,
// gbzjj, cshzjj. A row's library name is that of the row before when empty. Each library is
// loaded from the program's own folder first and, failing that, by its plain name through
// the system's search order. Libraries stay loaded until Unload() (the exit handlers).
//
// Threads: Resolve() and Unload() on the main thread while no other thread uses the
// binding (start-up and process end). Between them, exports() may be read on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/client/client.h"
#include "runtime/text.h"

namespace lanzhou::middleware {

// The library's file name on this platform.
inline constexpr char16_t kClientLibrary[] = u"libCLIENT.so";

// One row of the table. An export name "@" followed by digits asks for an ordinal, which
// this platform's libraries do not have: such a row never resolves.
struct rg_BindingRow {
  const char16_t* library;  // empty: the library of the row before
  const char* export_name;
  void* address;  // the resolved entry, null until resolved
};

// The ten entries, typed as the library declares them.
struct ClientExports {
  decltype(&::ljsjk) ljsjk = nullptr;
  decltype(&::qlj) qlj = nullptr;
  decltype(&::zxsql) zxsql = nullptr;
  decltype(&::qxgjzjj) qxgjzjj = nullptr;
  decltype(&::qxgjwjcs) qxgjwjcs = nullptr;
  decltype(&::gjzjj) gjzjj = nullptr;
  decltype(&::sflj) sflj = nullptr;
  decltype(&::fsxx) fsxx = nullptr;
  decltype(&::gbzjj) gbzjj = nullptr;
  decltype(&::cshzjj) cshzjj = nullptr;
};

// A start-up failure: the runtime error's code and description.
struct BindingError {
  std::int32_t code = -1;
  CWString description;
};

// The description texts of the two failures.
CWString LibraryLoadFailure(const CWString& library);
CWString ExportMissingFailure(const CWString& library, const std::string& export_name);

class ClientBinding {
 public:
  ClientBinding();
  ClientBinding(const ClientBinding&) = delete;
  ClientBinding& operator=(const ClientBinding&) = delete;
  ~ClientBinding();  // unloads

  // Resolves every row in order, loading each library from `program_folder` first and then
  // by its plain name. `plain_name_override`, when set, replaces the plain name of the second
  // attempt (tests use it to keep the system's search order out). Stops at the first
  // failure and returns it; libraries loaded so far stay loaded until Unload().
  std::optional<BindingError> Resolve(const std::string& program_folder,
                                      const std::optional<std::string>& plain_name_override = {});

  // Frees every library loaded and forgets every resolved entry.
  void Unload();

  bool resolved() const { return resolved_; }
  const ClientExports& exports() const { return exports_; }
  const std::array<rg_BindingRow, 10>& rows() const { return rows_; }

 private:
  void* Load(const std::string& library, const std::string& program_folder,
             const std::optional<std::string>& plain_name_override);

  std::array<rg_BindingRow, 10> rows_;
  ClientExports exports_;
  std::vector<std::pair<std::string, void*>> libraries_;  // name -> handle, load order
  bool resolved_ = false;
};

// The program's binding, resolved by the start-up.
ClientBinding& TheClientBinding();

// The library's exports; every entry is null until the start-up has resolved the binding.
inline const ClientExports& Client() { return TheClientBinding().exports(); }

}  // namespace lanzhou::middleware
