// The application object rg_startup_class and its start operation rg_QiDong.
//
// Exactly one application object exists per process, from the application initialisation
// until the process ends; it owns the main window object by value, so the window object is
// built and destroyed with it.
//
// Threads: the main (UI) thread.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "app/main_window.h"
#include "runtime/object_base.h"
#include "runtime/text.h"

// A program.
class rg_ChengXuLei : public CObjectBase {
 public:
  const char* ClassName() const override { return "rg_ChengXuLei"; }
};

// A program with a main window.
class rg_ChuangKouChengXuLei : public rg_ChengXuLei {
 public:
  const char* ClassName() const override { return "rg_ChuangKouChengXuLei"; }
};

namespace lanzhou::app {

// A runtime error raised during the start: a code and a description.
class RuntimeError : public std::exception {
 public:
  RuntimeError(std::int32_t code, CWString description)
      : code_(code), description_(std::move(description)) {}
  const char* what() const noexcept override { return "runtime error"; }
  std::int32_t code() const { return code_; }
  const CWString& description() const { return description_; }

 private:
  std::int32_t code_;
  CWString description_;
};

}  // namespace lanzhou::app

class rg_startup_class : public rg_ChuangKouChengXuLei {
 public:
  // `library_folder` is where the middleware client library is looked for first (the
  // program's own folder); `plain_library_name`, when set, replaces the plain name of the
  // second attempt (for tests).
  explicit rg_startup_class(std::string library_folder,
                            std::optional<std::string> plain_library_name = std::nullopt);

  const char* ClassName() const override { return "rg_startup_class"; }

  // Resolves the middleware client library's exports, then creates the main window (its
  // created handler runs the single-instance guard), makes it the application's main
  // window and shows it. Throws lanzhou::app::RuntimeError (code -1) when a library or an
  // export is missing; no window exists then. Returns true.
  bool rg_QiDong();

  rg_my_main_window& main_window() { return main_window_; }

 private:
  const std::string library_folder_;
  const std::optional<std::string> plain_library_name_;
  rg_my_main_window main_window_;
};
