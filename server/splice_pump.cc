/*
 * Moves one direction of a relayed connection through its pipe. Each round tops the pipe up to
 * kPipeBytes from `from` and drains it into `to`, and rounds repeat while either step moved bytes.
 */
#include "server/splice_pump.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

namespace lanzhou::server {

bool Pump(int from, int to, Direction* d, bool* moved) {
  for (;;) {
    bool now = false;
    // With 10000 bytes queued, at most 65536 − 10000 = 55536 more are read.
    if (!d->eof && d->queued < kPipeBytes) {
      const ssize_t n = splice(from, nullptr, d->pipe_write, nullptr, kPipeBytes - d->queued,
                               SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        d->queued += static_cast<std::size_t>(n);
        now = true;
      } else if (n == 0) {
        d->eof = true;
      } else if (errno != EAGAIN && errno != EINTR) {
        return false;
      }
    }
    if (d->queued > 0) {
      const ssize_t n =
          splice(d->pipe_read, nullptr, to, nullptr, d->queued, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        d->queued -= static_cast<std::size_t>(n);
        now = true;
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        return false;
      }
    }
    // The write side is shut only once everything read before the end has left the pipe, and
    // `shut` keeps it from being shut twice.
    if (d->eof && d->queued == 0 && !d->shut) {
      shutdown(to, SHUT_WR);
      d->shut = true;
    }
    // A round that moved nothing means both sockets would block, so control goes back to the
    // caller.
    if (!now) return true;
    *moved = true;
  }
}

}  // namespace lanzhou::server
