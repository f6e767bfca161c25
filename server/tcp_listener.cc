/*
 * Opens a listening TCP socket for a "host:port" text and reads back its bound port, for example
 * after asking for port 0. ListenTcp splits at the last colon, strips IPv6 brackets, resolves a
 * numeric port and binds the first resolved address that accepts. The socket is non-blocking and
 * close-on-exec. On failure it returns -1 and sets `error`.
 */
#include "server/tcp_listener.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lanzhou::server {
namespace {

bool SplitListen(const std::string& listen, std::string* host, std::string* port) {
  // Using the last colon keeps IPv6 colons in the host, so "[::1]:80" gives host "::1" and port
  // "80".
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return false;
  *host = listen.substr(0, colon);
  *port = listen.substr(colon + 1);
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') {
    *host = host->substr(1, host->size() - 2);
  }
  return true;
}

}  // namespace

int ListenTcp(const std::string& listen, std::string* error) {
  std::string host, port;
  if (!SplitListen(listen, &host, &port)) {
    *error = "cannot listen on " + listen;
    return -1;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICSERV makes the port digits only, with no service-name lookup.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    *error = "cannot listen on " + listen + ": " + gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  std::string why = "no address";
  // The loop stops at the first bound socket. `why` holds only the last bind or listen failure,
  // and a socket() failure leaves it unchanged.
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      why = std::strerror(errno);
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) *error = "cannot listen on " + listen + ": " + why;
  return fd;
}

int BoundPort(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  // Returns 0 when getsockname fails or the family is neither IPv4 nor IPv6.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  return 0;
}

}  // namespace lanzhou::server
