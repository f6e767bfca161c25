/*
 * Wraps one epoll set and one eventfd. Wait reports the tags of ready sockets and consumes
 * wake-ups silently, and Wake lets another thread cut a Wait short.
 */
#include "server/socket_events.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace lanzhou::server {

SocketEvents::~SocketEvents() {
  for (int fd : {wake_, epoll_}) {
    if (fd >= 0) close(fd);
  }
}

bool SocketEvents::Open(int listener) {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) return false;
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // If the eventfd or either Watch fails, the descriptors already made stay open until the
  // destructor closes them.
  return wake_ >= 0 && Watch(listener, kListenerTag, EPOLLIN) && Watch(wake_, kWakeTag, EPOLLIN);
}

bool SocketEvents::Watch(int fd, std::uint64_t tag, std::uint32_t events) {
  epoll_event e{};
  e.events = events;
  e.data.u64 = tag;
  return epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e) == 0;
}

void SocketEvents::Wake() {
  const std::uint64_t one = 1;
  // Adds 1 to the eventfd counter, which makes it readable. Any error from write is ignored.
  if (wake_ >= 0) (void)!write(wake_, &one, sizeof one);
}

bool SocketEvents::Wait(int timeout_ms, const std::function<void(std::uint64_t tag)>& ready) {
  // At most 64 events per call. Without EPOLLET the set is level-triggered, so sockets left over
  // are reported again by the next Wait.
  epoll_event events[64];
  const int n = epoll_wait(epoll_, events, 64, timeout_ms);
  // An interrupted wait counts as success with no events.
  if (n < 0) return errno == EINTR;
  for (int i = 0; i < n; ++i) {
    const std::uint64_t tag = events[i].data.u64;
    if (tag == kWakeTag) {
      std::uint64_t count = 0;
      (void)!read(wake_, &count, sizeof count);
    } else {
      ready(tag);
    }
  }
  return true;
}

}  // namespace lanzhou::server
