// ApartmentScope: the calling thread's single-threaded apartment, open for the scope's
// lifetime. It opens (or counts again) the apartment at construction and closes that one
// count at destruction; a scope whose open failed (the thread is in another concurrency
// model) closes nothing. Objects created inside stay usable after it ends.
//
// A scope belongs to the thread that made it and is destroyed on that thread.
#pragma once

#include "platform/automation/registry.h"

namespace lanzhou::automation {

class ApartmentScope {
 public:
  ApartmentScope() : opened_(Succeeded(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {}
  ~ApartmentScope() {
    if (opened_) CoUninitialize();
  }
  ApartmentScope(const ApartmentScope&) = delete;
  ApartmentScope& operator=(const ApartmentScope&) = delete;

  // True when this scope counted the apartment open (S_OK or S_FALSE).
  bool opened() const { return opened_; }

 private:
  const bool opened_;
};

}  // namespace lanzhou::automation
