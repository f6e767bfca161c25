/*
 * Resolves a host to one IPv4 address through a lookup the caller can replace, connects over TCP
 * within a time-out, sends one fixed GET request and reads a single reply chunk under a receive
 * time-out. Socket owns the descriptor, so every early return in QueryPublicAddress closes it.
 * rg_QuGongWangDiZhi feeds in the deployment's probe host and port with the default time-outs and
 * the system resolver.
 */
#include "web/address_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "deploy/deployment.h"
#include "web/text_helpers.h"

namespace lanzhou {
namespace {

// The reply is one recv of at most this many bytes, so a 600-byte reply yields its first 512.
constexpr std::size_t kReplyLimit = 512;

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    // A negative descriptor, as socket() gives on failure, is never closed.
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }

 private:
  const int fd_;
};

// Connects within `timeout`; leaves the socket blocking.
bool ConnectWithin(int fd, const sockaddr_in& address, std::chrono::milliseconds timeout) {
  const int flags = fcntl(fd, F_GETFL, 0);
  // Non-blocking mode makes connect return EINPROGRESS instead of waiting, so poll can bound the
  // wait.
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
  int rc = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // A connect that finishes at once, as on loopback, leaves rc at 0 and skips the poll.
  if (rc < 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    do {
      rc = poll(&p, 1, static_cast<int>(timeout.count()));
    } while (rc < 0 && errno == EINTR);
    // 0 means the time-out passed and -1 a poll error; both fail the connect.
    if (rc != 1) return false;
    int error = 0;
    socklen_t length = sizeof error;
    // Writability alone does not mean success; SO_ERROR carries the connect's outcome, such as
    // ECONNREFUSED.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0 || error != 0) return false;
    rc = 0;
  }
  // Restoring the original flags makes the later send and recv block, the receive bounded by
  // SO_RCVTIMEO.
  return rc == 0 && fcntl(fd, F_SETFL, flags) == 0;
}

void SetReceiveTimeout(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  // Splits milliseconds into seconds and microseconds: 1500 ms gives 1 s and 500000 us.
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

}  // namespace

// The service is reached over IPv4, so only IPv4 addresses are asked for.
std::optional<std::uint32_t> SystemIpv4Lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  // Only the first result is used.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return std::nullopt;
  const std::uint32_t address =
      reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(found);
  return address;
}

std::string ProbeRequest(const std::string& host) {
  return "GET / HTTP/1.1\r\nAccept-Language: zh-CN,zh;q=0.9\r\nHost:" + host + "\r\n\r\n";
}

CWString QueryPublicAddress(const std::string& host, std::uint16_t port,
                            const ProbeTimeouts& timeouts, const Ipv4Lookup& lookup) {
  const std::optional<std::uint32_t> found = lookup(host);
  // An unresolved name gives the empty text without any connection attempt.
  if (!found) return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = *found;
  address.sin_port = htons(port);
  Socket conn(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (conn.fd() < 0 || !ConnectWithin(conn.fd(), address, timeouts.connect)) return {};

  const std::string request = ProbeRequest(host);
  // The result is not examined; a failed send shows as a failed or empty receive. No
  // SIGPIPE: a service that has already gone must not end the program.
  (void)send(conn.fd(), request.data(), request.size(), MSG_NOSIGNAL);

  SetReceiveTimeout(conn.fd(), timeouts.receive);
  // Four zero bytes beyond the limit keep a full reply terminated.
  char buffer[kReplyLimit + 4] = {};
  ssize_t received;
  do {
    // At most kReplyLimit bytes are read, so the four extra zero bytes stay intact.
    received = recv(conn.fd(), buffer, kReplyLimit, 0);
  } while (received < 0 && errno == EINTR);
  // A close without data gives the empty text, unlike a failed receive.
  if (received == 0) return {};
  // A failed receive, time-out included, is cleared so the result is "\r\n" alone.
  if (received < 0) std::memset(buffer, 0, sizeof buffer);
  return Utf8ToWide(std::string_view(buffer, strnlen(buffer, kReplyLimit))) + u"\r\n";
}

}  // namespace lanzhou

CWString rg_QuGongWangDiZhi() {
  const lanzhou::Deployment& d = lanzhou::CurrentDeployment();
  return lanzhou::QueryPublicAddress(d.probe_host, d.probe_port);
}
