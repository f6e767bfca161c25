/*
 * Runs the balancer listener as one Relay whose single thread loops on epoll. Each accepted socket
 * is checked against the allowed balancer addresses and the connection cap, and then its
 * Connection moves through three stages: reading its PROXY header, connecting to the gRPC server
 * from a bound loopback port, and splicing bytes both ways. Socket events carry a tag built from
 * the connection id and the side, and the connection's stage picks the step that runs. Limits and
 * the allowed set are swapped in from other threads under a mutex, while connections, deadlines
 * and per-client slots belong to the loop thread alone. Erasing a Connection from the map runs its
 * destructor, which closes its descriptors and unfiles its port.
 */
#include "server/proxy_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <thread>
#include <unordered_map>
#include <vector>

#include "runtime/mutex.h"
#include "runtime/thread_annotations.h"
#include "server/log_limiter.h"
#include "server/proxy_header.h"
#include "server/proxy_peers.h"
#include "server/proxy_sources.h"
#include "server/socket_events.h"
#include "server/splice_pump.h"
#include "server/tcp_listener.h"

namespace lanzhou::server {
namespace {

using Clock = std::chrono::steady_clock;

// Descriptors one relayed connection takes: its two sockets, two pipes, and the gRPC
// server's end of the loopback connection.
constexpr int kDescriptorsPerConnection = 7;
// Descriptors left to the rest of the server (database connections, logs, the metrics).
constexpr int kDescriptorsKept = 256;
// Dropped log lines are reported this often, and with no connections open the loop sleeps at most
// this long.
constexpr auto kDroppedReportEvery = std::chrono::seconds(5);
// How often relayed connections are looked at for the idle time-out.
constexpr auto kIdleCheckEvery = std::chrono::milliseconds(250);
// Burst size and refill rate given to the log limiter.
constexpr double kRepeatedLinesBurst = 10;
constexpr double kRepeatedLinesPerSecond = 1;

// These texts are also the keys lines_ limits by, so every failure logged under kNoHeaderLine
// shares one budget.
constexpr char kNotBalancerLine[] =
    "balancer listener: connection refused: not from a configured balancer";
constexpr char kFullLine[] = "balancer listener: connection refused: too many connections";
constexpr char kClientFullLine[] =
    "balancer listener: connection refused: too many connections from one client";
constexpr char kNoHeaderLine[] = "balancer listener: connection closed";

// Leaves the descriptor at -1, so a second call does nothing.
void CloseFd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// Owned by the loop's map. Every descriptor starts at -1, so the destructor closes only what was
// opened, whatever stage the connection reached.
struct Connection {
  enum class Stage { kHeader, kConnecting, kRelaying };
  Stage stage = Stage::kHeader;
  int client = -1;
  int upstream = -1;
  int source_port = 0;   // filed in proxy_peers while non-zero
  std::string balancer;  // the balancer's address
  std::string client_address;
  bool counted = false;         // holds one of client_address's slots
  Clock::time_point last_byte;  // when a byte last went either way (after the header)
  // Header bytes read so far (`have` of them), never more than the parser asked for.
  std::uint8_t header[kMaxProxyHeaderBytes];
  std::size_t have = 0;
  Direction up;    // client to server
  Direction down;  // server to client

  // The port is unfiled before the upstream socket closes, so the map never names a port this
  // connection no longer holds.
  ~Connection() {
    if (source_port != 0) ForgetRelayedClient(source_port);
    CloseFd(&client);
    CloseFd(&upstream);
    for (Direction* d : {&up, &down}) {
      CloseFd(&d->pipe_read);
      CloseFd(&d->pipe_write);
    }
  }
};

// Relayed connections that fit in the open-file limit, which is first raised as far as the
// system lets this process raise it.
int ConnectionsThatFit(int wanted) {
  // If the limit cannot be read, the wanted count stands unchecked.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return wanted;
  // The soft limit is raised to the hard one. A failed setrlimit is ignored, and the limit is read
  // back either way.
  if (files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    getrlimit(RLIMIT_NOFILE, &files);
  }
  // With a limit of 1024, (1024 − 256) / 7 gives 109 connections. A limit at or below 256 leaves 0
  // usable, yet the result is still at least 1.
  const rlim_t usable = files.rlim_cur > kDescriptorsKept ? files.rlim_cur - kDescriptorsKept : 0;
  const rlim_t fit = usable / kDescriptorsPerConnection;
  return static_cast<int>(std::max<rlim_t>(1, std::min<rlim_t>(wanted, fit)));
}

class Relay final : public BalancerRelay {
 public:
  // The limits are fitted at construction too, so limits_ never holds a cap the open-file limit
  // cannot serve.
  Relay(const BalancerRelayOptions& o, int listener)
      : listener_(listener),
        port_(BoundPort(listener)),
        target_port_(o.target_port),
        header_timeout_(o.header_timeout),
        allowed_(std::make_shared<SourceAddresses>(o.from)),
        limits_(Fitted(o.limits)),
        lines_(kRepeatedLinesBurst, kRepeatedLinesPerSecond) {}

  // The stop flag is set and the loop woken before the join. Connections are cleared only after
  // the join, so the loop thread never sees them destroyed under it.
  ~Relay() override {
    stop_ = true;
    events_.Wake();
    if (thread_.joinable()) thread_.join();
    connections_.clear();
    CloseFd(&listener_);
  }

  // The listener is registered with epoll before the thread starts. On failure, errno's text goes
  // into `error` and no thread runs.
  bool Run(std::string* error) {
    if (!events_.Open(listener_)) {
      *error = std::string("balancer listener: ") + std::strerror(errno);
      return false;
    }
    thread_ = std::thread([this] { Loop(); });
    return true;
  }

  int port() const override { return port_; }
  int max_connections() const override { return Limits().max_connections; }
  RelayFigures Figures() const override {
    RelayFigures f;
    f.open = open_.load();
    // Each counter is loaded separately, so the figures are not one consistent snapshot.
    for (std::size_t i = 0; i < f.refused.size(); ++i) f.refused[i] = refused_[i].load();
    return f;
  }

  // Fitting happens outside the lock. Limits equal to the current ones return before logging, so a
  // reload that changes nothing stays quiet.
  void SetLimits(const BalancerLimits& limits) override {
    const BalancerLimits next = Fitted(limits);
    {
      MutexLock lock(&mu_);
      if (next == limits_) return;
      limits_ = next;
    }
    spdlog::info(
        "balancer listener: at most {} connections, {} per client address, idle ones closed "
        "after {} s",
        next.max_connections, next.max_connections_per_address,
        std::chrono::duration_cast<std::chrono::seconds>(next.idle_timeout).count());
  }

  void SetAllowed(const std::vector<std::string>& from) override {
    // The new set is built outside the lock and then swapped in. Accept copies the shared_ptr, so
    // an old set lives until the check using it ends.
    auto next = std::make_shared<const SourceAddresses>(from);
    MutexLock lock(&mu_);
    allowed_ = std::move(next);
  }

  // This only raises a flag; the loop thread closes the listener after its next wake.
  void StopAccepting() override {
    stop_accepting_ = true;
    events_.Wake();
  }

 private:
  static BalancerLimits Fitted(BalancerLimits limits) {
    limits.max_connections = ConnectionsThatFit(limits.max_connections);
    return limits;
  }

  // Returned as a copy made under the lock, so each caller works with one consistent set even
  // while SetLimits runs.
  BalancerLimits Limits() const {
    MutexLock lock(&mu_);
    return limits_;
  }

  // Both sockets of a connection are watched edge-triggered for everything once: each event
  // makes the connection move whatever it can, so no interest ever needs changing.
  bool WatchSocket(int fd, std::uint64_t id, int side) {
    // For id 5 the tag is 10 on the client side and 11 on the upstream side. Loop shifts the tag
    // right to get 5 back.
    return events_.Watch(fd, (id << 1) | static_cast<std::uint64_t>(side),
                         EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET);
  }

  // Each pass handles one batch of events, then closes the listener if asked, expires header
  // deadlines, checks idleness at most every kIdleCheckEvery and reports dropped lines every
  // kDroppedReportEvery.
  void Loop() {
    auto last_report = Clock::now();
    while (!stop_) {
      const bool waited = events_.Wait(NextWaitMs(), [this](std::uint64_t tag) {
        if (tag == SocketEvents::kListenerTag) {
          AcceptAll();
        } else {
          // Both sides share one handler: whichever socket woke, the connection tries every step
          // it can.
          OnSocket(tag >> 1);
        }
      });
      // A failed wait ends the loop, and from then on nothing is relayed.
      if (!waited) {
        spdlog::error("balancer listener: epoll_wait: {}", std::strerror(errno));
        break;
      }
      // Closed on the loop thread, so AcceptAll, which checks listener_, never uses a closed
      // descriptor.
      if (stop_accepting_ && listener_ >= 0) CloseFd(&listener_);
      const auto now = Clock::now();
      ExpireHeaders(now);
      if (now >= next_idle_check_) {
        ExpireIdle(now);
        next_idle_check_ = now + kIdleCheckEvery;
      }
      if (now - last_report >= kDroppedReportEvery) {
        last_report = now;
        lines_.LogDropped();
      }
    }
  }

  // Waits until the nearest header deadline at most, rounded up so the wake is not early. With
  // 12.3 ms left it waits 13 ms, and a past deadline gives 0. The cap is kIdleCheckEvery with
  // connections open and kDroppedReportEvery with none.
  int NextWaitMs() {
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        connections_.empty() ? kDroppedReportEvery : kIdleCheckEvery);
    if (!deadlines_.empty()) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadlines_.front().first - Clock::now());
      wait = std::clamp(left, std::chrono::milliseconds(0), wait);
    }
    return static_cast<int>(wait.count());
  }

  void AcceptAll() {
    // Accepts until EAGAIN. EINTR and ECONNABORTED go on to the next connection, while any other
    // error is logged and ends this round.
    while (listener_ >= 0) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      const int fd = accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &len,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN) {
          lines_.Log(spdlog::level::warn, kNoHeaderLine, [&] {
            return fmt::format("{}: accept: {}", kNoHeaderLine, std::strerror(errno));
          });
        }
        return;
      }
      Accept(fd, reinterpret_cast<const sockaddr*>(&peer));
    }
  }

  void Accept(int fd, const sockaddr* peer) {
    // Taken before any check, for the log lines below.
    const std::string from = AddressText(peer);
    std::shared_ptr<const SourceAddresses> allowed;
    {
      MutexLock lock(&mu_);
      allowed = allowed_;
    }
    if (!allowed->Contains(peer)) {
      close(fd);
      Count(RelayRefusal::kNotBalancer);
      lines_.Log(spdlog::level::warn, kNotBalancerLine,
                 [&] { return fmt::format("{}: peer={}", kNotBalancerLine, from); });
      return;
    }
    // Every open connection counts against the cap, including those still reading their header.
    if (connections_.size() >= static_cast<std::size_t>(Limits().max_connections)) {
      close(fd);
      Count(RelayRefusal::kFull);
      lines_.Log(spdlog::level::warn, kFullLine, [&] {
        return fmt::format("{} ({} open): peer={}", kFullLine, connections_.size(), from);
      });
      return;
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Ids only grow, so a deadline or event left over from a closed connection never finds a newer
    // connection under the same id.
    const std::uint64_t id = next_id_++;
    auto c = std::make_unique<Connection>();
    c->client = fd;
    c->balancer = from;
    if (!WatchSocket(fd, id, 0)) return;  // `c` closes it
    connections_.emplace(id, std::move(c));
    open_ = static_cast<int>(connections_.size());
    deadlines_.emplace_back(Clock::now() + header_timeout_, id);
    OnSocket(id);  // the header may be there already
  }

  // The slot is released while client_address is still readable, and erasing then runs
  // ~Connection. An id already gone is ignored, so closing twice does nothing.
  void Close(std::uint64_t id) {
    const auto it = connections_.find(id);
    if (it == connections_.end()) return;
    if (it->second->counted) clients_.Release(it->second->client_address);
    connections_.erase(it);
    open_ = static_cast<int>(connections_.size());
  }

  void Count(RelayRefusal why) { ++refused_[static_cast<std::size_t>(why)]; }

  // Counted as kNoHeader whatever the reason, including read errors and header time-outs.
  void Refuse(std::uint64_t id, const Connection& c, const std::string& why) {
    Count(RelayRefusal::kNoHeader);
    lines_.Log(spdlog::level::warn, kNoHeaderLine,
               [&] { return fmt::format("{}: {}: peer={}", kNoHeaderLine, why, c.balancer); });
    Close(id);
  }

  void OnSocket(std::uint64_t id) {
    const auto it = connections_.find(id);
    if (it == connections_.end()) return;  // closed earlier in the same batch
    Connection& c = *it->second;
    switch (c.stage) {
      case Connection::Stage::kHeader:
        ReadHeader(id, c);
        return;
      case Connection::Stage::kConnecting:
        Connected(id, c);
        return;
      case Connection::Stage::kRelaying:
        Forward(id, c);
        return;
    }
  }

  // Reads exactly the header's bytes, never the client's bytes after it.
  void ReadHeader(std::uint64_t id, Connection& c) {
    for (;;) {
      ProxyHeader header;
      std::size_t needed = 0;
      std::string why;
      // The parser reports the total bytes it needs in `needed`, so each recv asks only for the
      // missing part: with 16 held and 28 needed, it reads at most 12.
      const ProxyParse parsed = ParseProxyHeader(c.header, c.have, &header, &needed, &why);
      if (parsed == ProxyParse::kInvalid) return Refuse(id, c, why);
      if (parsed == ProxyParse::kComplete) {
        // A LOCAL header names no client, so the balancer's own address stands for it.
        c.client_address = header.local ? c.balancer : header.address;
        // The slot is taken before connecting, so a client over its share never reaches the
        // server.
        if (!clients_.Take(c.client_address, Limits().max_connections_per_address)) {
          lines_.Log(spdlog::level::warn, kClientFullLine, [&] {
            return fmt::format("{} ({} open): client={} peer={}", kClientFullLine,
                               clients_.held(c.client_address), c.client_address, c.balancer);
          });
          Count(RelayRefusal::kClientFull);
          return Close(id);
        }
        c.counted = true;
        // The idle clock starts here; before this only the header deadline applies.
        c.last_byte = Clock::now();
        return ConnectUpstream(id, c);
      }
      const ssize_t n = recv(c.client, c.header + c.have, needed - c.have, 0);
      if (n > 0) {
        c.have += static_cast<std::size_t>(n);
        continue;
      }
      if (n == 0) {
        // A balancer's plain TCP check connects and closes; only a partial header is news.
        if (c.have > 0) return Refuse(id, c, "ended inside its PROXY header");
        spdlog::debug("{}: closed before sending anything: peer={}", kNoHeaderLine, c.balancer);
        return Close(id);
      }
      if (errno == EAGAIN || errno == EINTR) return;
      return Refuse(id, c, std::strerror(errno));
    }
  }

  // From a port of its own on 127.0.0.1 (bound, so no other socket shares it), filed with the
  // client's address before any byte can reach the server.
  void ConnectUpstream(std::uint64_t id, Connection& c) {
    c.upstream = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in target = local;
    target.sin_port = htons(static_cast<std::uint16_t>(target_port_));
    // A failed socket() leaves upstream at -1, with errno set for Unreachable's log line.
    if (c.upstream < 0 ||
        bind(c.upstream, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      return Unreachable(id, c);
    }
    c.source_port = BoundPort(c.upstream);
    FileRelayedClient(c.source_port, c.client_address);
    const int on = 1;
    setsockopt(c.upstream, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // A nonblocking connect normally returns EINPROGRESS, and its outcome arrives as an event that
    // Connected handles.
    if (connect(c.upstream, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0 &&
        errno != EINPROGRESS) {
      return Unreachable(id, c);
    }
    c.stage = Connection::Stage::kConnecting;
    // The upstream is watched only after the stage is set, so its first event goes to Connected.
    if (!WatchSocket(c.upstream, id, 1)) return Unreachable(id, c);
  }

  // SO_ERROR holds the deferred connect result, and its code is copied into errno so that
  // Unreachable logs it.
  void Connected(std::uint64_t id, Connection& c) {
    int failure = 0;
    socklen_t len = sizeof failure;
    if (getsockopt(c.upstream, SOL_SOCKET, SO_ERROR, &failure, &len) != 0 || failure != 0) {
      if (failure != 0) errno = failure;
      return Unreachable(id, c);
    }
    sockaddr_storage peer{};
    len = sizeof peer;
    // Woken by the client while the connection is still being made.
    if (getpeername(c.upstream, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return;
    // Pipes are made only once connected. If the second pipe2 fails, ~Connection closes the first
    // pair.
    for (Direction* d : {&c.up, &c.down}) {
      int fds[2];
      if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return Unreachable(id, c);
      d->pipe_read = fds[0];
      d->pipe_write = fds[1];
    }
    c.stage = Connection::Stage::kRelaying;
    spdlog::debug("balancer listener: client {} through balancer {}", c.client_address, c.balancer);
    // Forwarded at once, because client bytes may have been waiting since the header, and
    // edge-triggered epoll would not report them again.
    Forward(id, c);
  }

  // Logged under kNoHeaderLine's budget and not counted in refused_.
  void Unreachable(std::uint64_t id, Connection& c) {
    lines_.Log(spdlog::level::warn, kNoHeaderLine, [&] {
      return fmt::format("{}: the server's port cannot be reached: {}: peer={}", kNoHeaderLine,
                         std::strerror(errno), c.balancer);
    });
    Close(id);
  }

  // If either direction fails, the whole connection closes. `moved` is set if either direction
  // passed bytes, and only then is the idle clock reset.
  void Forward(std::uint64_t id, Connection& c) {
    bool moved = false;
    if (!Pump(c.client, c.upstream, &c.up, &moved) ||
        !Pump(c.upstream, c.client, &c.down, &moved)) {
      return Close(id);
    }
    if (moved) c.last_byte = Clock::now();
    // The server has ended its side and the client has had every byte before the end:
    // nothing the client still sends would be read.
    if (c.down.done()) Close(id);
  }

  // Entries for connections already closed or relaying are dropped. A connection still reading its
  // header or still connecting is refused as kNoHeader.
  void ExpireHeaders(Clock::time_point now) {
    while (!deadlines_.empty() && deadlines_.front().first <= now) {
      const std::uint64_t id = deadlines_.front().second;
      deadlines_.pop_front();
      const auto it = connections_.find(id);
      if (it == connections_.end() || it->second->stage == Connection::Stage::kRelaying) continue;
      Refuse(id, *it->second,
             fmt::format("no PROXY protocol v2 header within {} ms", header_timeout_.count()));
    }
  }

  // Connections past their header that passed no byte within the idle time-out.
  void ExpireIdle(Clock::time_point now) {
    // Read once per check, so an idle time-out changed by SetLimits applies to every connection
    // from the next check on.
    const std::chrono::milliseconds idle = Limits().idle_timeout;
    // Ids are collected first because Close erases from the map being iterated.
    std::vector<std::uint64_t> expired;
    for (const auto& [id, c] : connections_) {
      if (c->stage != Connection::Stage::kHeader && now - c->last_byte >= idle) {
        expired.push_back(id);
      }
    }
    for (const std::uint64_t id : expired) {
      const Connection& c = *connections_.at(id);
      lines_.Log(spdlog::level::warn, kNoHeaderLine, [&] {
        return fmt::format("{}: idle for {} s: client={} peer={}", kNoHeaderLine,
                           std::chrono::duration_cast<std::chrono::seconds>(idle).count(),
                           c.client_address, c.balancer);
      });
      Close(id);
    }
  }

  // Set to -1 once closed, which both AcceptAll and the destructor check.
  int listener_;
  const int port_;
  const int target_port_;
  const std::chrono::milliseconds header_timeout_;
  SocketEvents events_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> stop_accepting_{false};
  mutable Mutex mu_;
  std::shared_ptr<const SourceAddresses> allowed_ GUARDED_BY(mu_);
  BalancerLimits limits_ GUARDED_BY(mu_);
  LogLimiter lines_;
  // The relay's thread only, from here on.
  std::uint64_t next_id_ = 1;
  std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections_;
  // What Figures() reads from other threads.
  std::atomic<int> open_{0};
  std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(RelayRefusal::kCount)> refused_{};
  // Per-address counts, taken in ReadHeader and given back in Close.
  PeerSlots clients_;  // by the client address each header named
  // Starts at the clock's epoch, so the first pass runs an idle check at once.
  Clock::time_point next_idle_check_;
  // Header deadlines in the order they fall (every connection gets the same time-out).
  std::deque<std::pair<Clock::time_point, std::uint64_t>> deadlines_;
  std::thread thread_;
};

}  // namespace

// Listening comes before the thread starts. If Run fails, the Relay's destructor closes the
// listener and has no thread to join.
std::unique_ptr<BalancerRelay> BalancerRelay::Start(const BalancerRelayOptions& options,
                                                    std::string* error) {
  const int listener = ListenTcp(options.listen, error);
  if (listener < 0) return nullptr;
  auto relay = std::make_unique<Relay>(options, listener);
  if (!relay->Run(error)) return nullptr;
  return relay;
}

}  // namespace lanzhou::server
