// The metrics listener's HTTP: GET requests over plain HTTP/1.0 or 1.1, one per connection,
// answered by a page function and then closed. One thread with epoll serves every
// connection, so a slow or silent peer holds a slot and a few kilobytes, never a thread that
// another request (a balancer's /healthz check) waits for. What a peer may hold is bounded:
// at most `max_connections_per_address` connections per peer address, `max_connections` in
// all (a connection past either is closed at once), and each connection must send its
// request and take its answer within `request_timeout` or it is closed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace lanzhou::server {

struct HttpListenerOptions {
  std::string listen;  // HOST:PORT (port 0: any free one)
  int max_connections = 256;
  int max_connections_per_address = 8;
  std::chrono::milliseconds request_timeout{5000};
};

// The whole answer to a GET of `path` (the target without its query): status line, header
// lines and body, as sent; empty for a path the listener does not serve (404). Called on
// the listener's thread, one request at a time: it must not block.
using HttpPages = std::function<std::string(std::string_view path)>;

// An answer of `status` ("200 OK") with a body of `content_type`; `extra` holds further
// header lines, each ending in "\r\n". The connection closes after it.
std::string HttpAnswer(const std::string& status, const std::string& content_type,
                       const std::string& extra, const std::string& body);

class HttpListener {
 public:
  // Listens and starts serving; null and `error` when it cannot listen.
  static std::unique_ptr<HttpListener> Start(const HttpListenerOptions& options, HttpPages pages,
                                             std::string* error);

  // Closes the listener and every connection, and waits for the thread: `pages` is not
  // called once this returns.
  virtual ~HttpListener() = default;

  virtual int port() const = 0;
};

}  // namespace lanzhou::server
