// Tells the service manager how the server is doing, when it runs as a systemd service of
// Type=notify (NOTIFY_SOCKET set); without a manager every call does nothing.
//
// Threads: any; each call sends one datagram and keeps no state.
#pragma once

#include <string>

namespace lanzhou::server {

// The server listens and takes calls; `status` is shown by "systemctl status".
void NotifyReady(const std::string& status);

// A reload has begun; NotifyReady follows when it has ended (applied or not).
void NotifyReloading();

// The server has begun to stop: calls in flight are finishing.
void NotifyStopping();

}  // namespace lanzhou::server
