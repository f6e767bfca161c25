// One direction of a relayed TCP connection, moved with splice through a pipe of its own:
// no copy through user space. Used by the balancer listener's single thread.
#pragma once

#include <cstddef>

namespace lanzhou::server {

// What one direction may hold between reading and writing: one pipe's default capacity.
inline constexpr std::size_t kPipeBytes = 64 * 1024;

// Bytes read from one socket wait in the pipe until the other socket takes them. The pipe's
// descriptors belong to whoever holds the Direction.
struct Direction {
  int pipe_read = -1;
  int pipe_write = -1;
  std::size_t queued = 0;  // bytes in the pipe
  bool eof = false;        // the reading side ended
  bool shut = false;       // the end was passed on (the writing side was shut down)

  bool done() const { return shut; }
};

// Moves what `from` has to `to` through `d`'s pipe until neither side can move more, and
// passes the end on once everything before it went; `*moved` becomes true when a byte went
// (it is never set back to false). False when the connection failed.
bool Pump(int from, int to, Direction* d, bool* moved);

}  // namespace lanzhou::server
