/*
 * Starts the application: it binds the middleware client library first, then creates and shows the
 * main window.
 */
#include "app/application.h"

#include "middleware/client_binding.h"

rg_startup_class::rg_startup_class(std::string library_folder,
                                   std::optional<std::string> plain_library_name)
    : library_folder_(std::move(library_folder)),
      plain_library_name_(std::move(plain_library_name)) {}

bool rg_startup_class::rg_QiDong() {
  // Every export is resolved before any window exists.
  const std::optional<lanzhou::middleware::BindingError> error =
      lanzhou::middleware::TheClientBinding().Resolve(library_folder_, plain_library_name_);
  // Throwing here, before Create, means a missing export leaves no window behind.
  if (error) throw lanzhou::app::RuntimeError(error->code, error->description);

  main_window_.Create();
  main_window_.SetQuitOnDestroy(true);
  main_window_.Show();
  return true;
}
