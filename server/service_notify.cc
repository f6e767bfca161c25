#include "server/service_notify.h"

#include <systemd/sd-daemon.h>
#include <time.h>

namespace lanzhou::server {
namespace {

// The environment is kept (unset_environment = 0): a reload notifies again.
void Notify(const std::string& state) { sd_notify(0, state.c_str()); }

}  // namespace

void NotifyReady(const std::string& status) { Notify("READY=1\nSTATUS=" + status); }

void NotifyReloading() {
  // The reload's start on the monotonic clock, as newer managers require it.
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long long usec = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
  Notify("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec));
}

void NotifyStopping() { Notify("STOPPING=1"); }

}  // namespace lanzhou::server
