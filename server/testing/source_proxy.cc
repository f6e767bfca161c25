#include "server/testing/source_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace lanzhou::testing {
namespace {

sockaddr_in Loopback(const char* address, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

// With `source`, the socket is bound to that address with port 0 so the kernel picks the source
// port; a failed bind or connect closes the socket and returns -1.
int Connect(int port, const char* source) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (source) {
    const sockaddr_in from = Loopback(source, 0);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
      close(fd);
      return -1;
    }
  }
  const sockaddr_in to = Loopback("127.0.0.1", port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error here instead of a SIGPIPE ending
    // the test.
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

SourceProxy::SourceProxy(int target_port, std::string source, std::string preamble)
    : target_port_(target_port), source_(std::move(source)), preamble_(std::move(preamble)) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = Loopback("127.0.0.1", 0);
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  // On any failure the constructor returns without starting the acceptor, so nothing is ever
  // relayed.
  if (listener_ < 0 || bind(listener_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
      listen(listener_, 64) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    return;
  }
  port_ = ntohs(bound.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
}

SourceProxy::~SourceProxy() {
  // Order matters: shutting the listener wakes accept4 so the acceptor returns; joining it before
  // touching the lists means no new relay can be added while the rest are shut down and joined.
  stop_ = true;
  if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : sockets_) shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& t : threads_) t.join();
  for (int fd : sockets_) close(fd);
  if (listener_ >= 0) close(listener_);
}

void SourceProxy::Accept() {
  while (!stop_) {
    const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    // Any failure, including the shutdown done by the destructor, ends the acceptor.
    if (client < 0) return;
    // Under the lock, so the destructor never sees a socket without its thread or the lists half
    // updated.
    std::lock_guard<std::mutex> lock(mu_);
    sockets_.push_back(client);
    threads_.emplace_back([this, client] { Relay(client); });
  }
}

void SourceProxy::Relay(int client) {
  const int server = Connect(target_port_, source_.c_str());
  // When the onward connection or the preamble fails, the client is shut down so it sees the
  // connection close at once.
  if (server < 0 || !SendAll(server, preamble_.data(), preamble_.size())) {
    shutdown(client, SHUT_RDWR);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    sockets_.push_back(server);
  }
  pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
  char buffer[16384];
  while (!stop_) {
    // The 200 ms timeout lets the loop notice `stop_` even when neither side sends.
    if (poll(fds, 2, 200) < 0) break;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = recv(fds[i].fd, buffer, sizeof buffer, 0);
      // A zero read (orderly close), a read error or a failed forward ends the relay in both
      // directions.
      done = n <= 0 || !SendAll(fds[1 - i].fd, buffer, static_cast<size_t>(n));
    }
    if (done) break;
  }
  // Shutting down both sockets passes a close on one side to the other; the descriptors themselves
  // are closed by the destructor.
  shutdown(client, SHUT_RDWR);
  shutdown(server, SHUT_RDWR);
}

int ConnectSilently(int port, const char* source) { return Connect(port, source); }

std::string ProxyV2Header(const std::string& address, int port) {
  std::string h("\x0D\x0A\x0D\x0A\x00\x0D\x0A\x51\x55\x49\x54\x0A\x21", 13);
  unsigned char source[16] = {}, destination[16] = {};
  const bool v6 = address.find(':') != std::string::npos;
  const int family = v6 ? AF_INET6 : AF_INET;
  const size_t size = v6 ? 16 : 4;
  inet_pton(family, address.c_str(), source);
  inet_pton(family, v6 ? "::1" : "127.0.0.1", destination);
  h += static_cast<char>(v6 ? 0x21 : 0x11);  // TCP over IPv6 or IPv4
  // Two addresses plus two 2-byte ports: 12 bytes for IPv4, 36 for IPv6, written high byte first.
  const size_t length = 2 * size + 4;
  h += static_cast<char>(length >> 8);
  h += static_cast<char>(length & 0xFF);
  h.append(reinterpret_cast<const char*>(source), size);
  h.append(reinterpret_cast<const char*>(destination), size);
  // The client's port first, then the fixed 7101, matching the source-then-destination order of
  // the addresses.
  for (const int p : {port, 7101}) {
    h += static_cast<char>((p >> 8) & 0xFF);
    h += static_cast<char>(p & 0xFF);
  }
  return h;
}

bool PeerClosesWithin(int fd, int timeout_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          until - std::chrono::steady_clock::now())
                          .count();
    // The deadline is recomputed on each pass, so poll never waits past it in total.
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    // Data that arrives is read and discarded; only end of stream or a read error counts as
    // closing.
    if (recv(fd, buffer, sizeof buffer, 0) <= 0) return true;
  }
}

std::string HttpGet(int port, const std::string& path) {
  const int fd = Connect(port, nullptr);
  if (fd < 0) return {};
  // HTTP/1.0 so the server closes after the response, which is what ends the read loop below.
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  std::string response;
  if (SendAll(fd, request.data(), request.size())) {
    char buffer[16384];
    pollfd p{fd, POLLIN, 0};
    // Reads until the peer closes, a read fails or 10 s pass without data.
    while (poll(&p, 1, 10000) > 0) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      response.append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  const size_t body = response.find("\r\n\r\n");
  if (response.compare(0, 9, "HTTP/1.1 ") != 0 && response.compare(0, 9, "HTTP/1.0 ") != 0) {
    return {};
  }
  // Only a 200 status with a complete header yields the body; every other case, a failed connect
  // included, gives an empty string.
  if (response.compare(9, 3, "200") != 0 || body == std::string::npos) return {};
  return response.substr(body + 4);
}

}  // namespace lanzhou::testing
