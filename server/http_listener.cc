/*
 * Serves HTTP GET pages on a TCP port from one thread of its own, driven by edge-triggered epoll
 * through SocketEvents. For each accepted connection, Serve reads the request head (at most 8192
 * bytes) and builds the answer with Respond from the `pages` callback. It then sends the answer,
 * ends our side of the connection, and discards whatever the peer still sends until the peer
 * closes. Connections are bounded in total and per client address, with PeerSlots tracking the
 * per-address count. Each connection is also closed at its deadline, `request_timeout` after it
 * was accepted, whatever state it is in.
 */
#include "server/http_listener.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <thread>
#include <unordered_map>

#include "server/proxy_sources.h"
#include "server/socket_events.h"
#include "server/tcp_listener.h"

namespace lanzhou::server {
namespace {

using Clock = std::chrono::steady_clock;

// A request's line and headers, at most; a GET has no body.
constexpr std::size_t kMaxRequestBytes = 8192;

std::string PlainAnswer(const std::string& status, const std::string& extra,
                        const std::string& body) {
  return HttpAnswer(status, "text/plain; charset=utf-8", extra, body);
}

// The answer to a request whose line and headers are `head`.
std::string Respond(std::string_view head, const HttpPages& pages) {
  // The request line runs up to the first newline. A trailing CR is stripped so that "GET /x
  // HTTP/1.1\r\n" and a bare "\n" end both parse.
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // The method ends at the first space and the target at the last one. For "GET /metrics HTTP/1.1"
  // these are 3 and 12. A line with a single space makes the two equal and is answered 400.
  const size_t method_end = line.find(' ');
  const size_t target_end = line.rfind(' ');
  if (method_end == std::string_view::npos || target_end == method_end ||
      line.substr(target_end + 1).substr(0, 7) != "HTTP/1.") {
    return PlainAnswer("400 Bad Request", "", "bad request\n");
  }
  if (line.substr(0, method_end) != "GET") {
    return PlainAnswer("405 Method Not Allowed", "Allow: GET\r\n", "only GET is served\n");
  }
  std::string_view target = line.substr(method_end + 1, target_end - method_end - 1);
  // The query is dropped, so "/metrics?x=1" asks for "/metrics".
  target = target.substr(0, target.find('?'));
  std::string page = pages(target);
  // An empty page means an unknown target. Any other page is sent as it stands, so `pages` must
  // return a whole HTTP answer, for example one built with HttpAnswer.
  return page.empty() ? PlainAnswer("404 Not Found", "", "not found\n") : page;
}

struct Connection {
  int fd = -1;
  std::string peer;
  std::string in;   // the request so far
  std::string out;  // the answer, once there is one
  // How many bytes of `out` have gone so far; send resumes from here after EAGAIN.
  std::size_t sent = 0;
  bool answered = false;
  bool shut = false;  // the whole answer went and our side has ended

  // Erasing a connection from the map is what closes its socket.
  ~Connection() {
    if (fd >= 0) close(fd);
  }
};

class Listener final : public HttpListener {
 public:
  Listener(const HttpListenerOptions& o, HttpPages pages, int listener)
      : options_(o), pages_(std::move(pages)), listener_(listener), port_(BoundPort(listener)) {}

  // `stop_` and Wake make the loop's Wait return so the join can finish. The connections and the
  // listening socket are closed only after the thread has ended, because that thread alone uses
  // them.
  ~Listener() override {
    stop_ = true;
    events_.Wake();
    if (thread_.joinable()) thread_.join();
    connections_.clear();
    close(listener_);
  }

  bool Run(std::string* error) {
    if (!events_.Open(listener_)) {
      *error = std::string("metrics listener: ") + std::strerror(errno);
      return false;
    }
    thread_ = std::thread([this] { Loop(); });
    return true;
  }

  int port() const override { return port_; }

 private:
  void Loop() {
    while (!stop_) {
      int wait = -1;
      if (!deadlines_.empty()) {
        // Without deadlines the wait is unbounded. With deadlines, the wait lasts until the
        // earliest one, rounded up so the loop does not wake just before it falls and spin.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadlines_.front().first - Clock::now());
        wait = static_cast<int>(std::max<std::int64_t>(0, left.count()));
      }
      events_.Wait(wait, [this](std::uint64_t tag) {
        if (tag == SocketEvents::kListenerTag) {
          AcceptAll();
        } else {
          OnSocket(tag);
        }
      });
      const auto now = Clock::now();
      // Entries are pushed in accept order with the same timeout, so the front is always the
      // earliest. Close ignores ids that are already gone.
      while (!deadlines_.empty() && deadlines_.front().first <= now) {
        Close(deadlines_.front().second);
        deadlines_.pop_front();
      }
    }
  }

  void AcceptAll() {
    for (;;) {
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      // Accepts until accept4 fails for another reason (such as EAGAIN once the queue is empty).
      // EINTR and ECONNABORTED only skip one attempt.
      const int fd = accept4(listener_, reinterpret_cast<sockaddr*>(&from), &len,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      const std::string peer = AddressText(reinterpret_cast<const sockaddr*>(&from));
      // Over the total or per-address limit, the connection is closed at once with no answer.
      if (connections_.size() >= static_cast<std::size_t>(options_.max_connections) ||
          !slots_.Take(peer, options_.max_connections_per_address)) {
        close(fd);
        continue;
      }
      const std::uint64_t id = next_id_++;
      auto c = std::make_unique<Connection>();
      c->fd = fd;
      c->peer = peer;
      Connection& added = *connections_.emplace(id, std::move(c)).first->second;
      deadlines_.emplace_back(Clock::now() + options_.request_timeout, id);
      // Edge-triggered, so each event must be consumed until EAGAIN. ReadRequest and Serve's loops
      // both do this.
      if (!events_.Watch(fd, id, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET)) {
        Close(id);
        continue;
      }
      Serve(id, added);  // the request may be there already
    }
  }

  void OnSocket(std::uint64_t id) {
    const auto it = connections_.find(id);
    if (it != connections_.end()) Serve(id, *it->second);
  }

  // Reads the request, answers it, sends the answer and ends our side; closes once the peer
  // has ended its side too (closing with its bytes unread would reset the connection and
  // could lose the answer on the way).
  void Serve(std::uint64_t id, Connection& c) {
    // False means the peer ended or failed before a whole head arrived. True without an answer
    // means waiting for more bytes.
    if (!c.answered && !ReadRequest(c)) return Close(id);
    if (!c.answered) return;
    while (c.sent < c.out.size()) {
      const ssize_t n = send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
      if (n > 0) {
        c.sent += static_cast<std::size_t>(n);
      } else if (errno == EAGAIN || errno == EINTR) {
        return;
      } else {
        return Close(id);
      }
    }
    if (!c.shut) {
      shutdown(c.fd, SHUT_WR);
      c.shut = true;
    }
    // Discards what the peer still sends until it closes (recv returns 0) or fails. The deadline
    // closes a peer that never closes.
    char drop[4096];
    for (;;) {
      const ssize_t n = recv(c.fd, drop, sizeof drop, 0);
      if (n > 0) continue;
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      return Close(id);
    }
  }

  // Takes what the peer sent; once the request is whole (or too long) `c.out` holds the
  // answer. False when the peer ended or failed before that.
  bool ReadRequest(Connection& c) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
      if (n == 0) return false;
      // EAGAIN or EINTR keeps the connection open to wait for more; any other error closes it.
      if (n < 0) return errno == EAGAIN || errno == EINTR;
      c.in.append(buffer, static_cast<std::size_t>(n));
      size_t end = c.in.find("\r\n\r\n");
      if (end == std::string::npos) end = c.in.find("\n\n");
      // A head that ends at or beyond 8192 bytes is answered 431, as is 8193 bytes or more with no
      // end yet.
      if (end != std::string::npos && end < kMaxRequestBytes) {
        c.out = Respond(std::string_view(c.in).substr(0, end), pages_);
      } else if (c.in.size() > kMaxRequestBytes) {
        c.out = PlainAnswer("431 Request Header Fields Too Large", "", "request too long\n");
      } else {
        continue;
      }
      c.answered = true;
      // Any further bytes after this point reach only the discard loop in Serve.
      c.in.clear();
      return true;
    }
  }

  void Close(std::uint64_t id) {
    const auto it = connections_.find(id);
    if (it == connections_.end()) return;
    // Frees the address's slot before the socket closes with the erase.
    slots_.Release(it->second->peer);
    connections_.erase(it);
  }

  const HttpListenerOptions options_;
  const HttpPages pages_;
  const int listener_;
  const int port_;
  SocketEvents events_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // The thread's only, from here on.
  std::uint64_t next_id_ = SocketEvents::kWakeTag + 1;
  std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections_;
  PeerSlots slots_;
  // Every connection's deadline, in the order they fall (they all get the same time).
  std::deque<std::pair<Clock::time_point, std::uint64_t>> deadlines_;
};

}  // namespace

std::string HttpAnswer(const std::string& status, const std::string& content_type,
                       const std::string& extra, const std::string& body) {
  // Content-Length and "Connection: close" together tell the client where the body ends and that
  // no second request is read.
  return "HTTP/1.1 " + status + "\r\nContent-Type: " + content_type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
         "Connection: close\r\n\r\n" + body;
}

std::unique_ptr<HttpListener> HttpListener::Start(const HttpListenerOptions& options,
                                                  HttpPages pages, std::string* error) {
  const int listener = ListenTcp(options.listen, error);
  if (listener < 0) return nullptr;
  auto http = std::make_unique<Listener>(options, std::move(pages), listener);
  // When Run fails, destroying `http` closes the listening socket; no thread was started, so there
  // is nothing to join.
  if (!http->Run(error)) return nullptr;
  return http;
}

}  // namespace lanzhou::server
