/*
 * Keeps one process-wide map from loopback source port to the client address filed for it, guarded
 * by one mutex, with an atomic copy of the entry count written under the lock after every change.
 * A lookup reads that count without the lock, checks and parses the peer text, and only then locks
 * to find the port.
 */
#include "server/proxy_peers.h"

#include <atomic>
#include <charconv>
#include <string_view>
#include <unordered_map>

#include "runtime/mutex.h"
#include "runtime/thread_annotations.h"

namespace lanzhou::server {
namespace {

constexpr std::string_view kRelayPeer = "ipv4:127.0.0.1:";

struct Directory {
  Mutex mu;
  std::unordered_map<int, std::string> clients GUARDED_BY(mu);
  std::atomic<std::size_t> size{0};  // lets servers without a relay skip the lock
};

Directory& TheDirectory() {
  static Directory* directory = new Directory();  // never destroyed: threads may ask at exit
  return *directory;
}

}  // namespace

void FileRelayedClient(int source_port, const std::string& address) {
  Directory& d = TheDirectory();
  MutexLock lock(&d.mu);
  // Filing a port again replaces its address.
  d.clients[source_port] = address;
  d.size = d.clients.size();
}

void ForgetRelayedClient(int source_port) {
  Directory& d = TheDirectory();
  MutexLock lock(&d.mu);
  d.clients.erase(source_port);
  d.size = d.clients.size();
}

std::string RelayedClientAddress(const std::string& peer) {
  Directory& d = TheDirectory();
  // A zero count returns empty without touching the mutex.
  if (d.size.load(std::memory_order_relaxed) == 0) return {};
  if (peer.compare(0, kRelayPeer.size(), kRelayPeer) != 0) return {};
  int port = 0;
  const char* begin = peer.data() + kRelayPeer.size();
  const char* end = peer.data() + peer.size();
  const auto parsed = std::from_chars(begin, end, port);
  if (parsed.ec != std::errc() || parsed.ptr != end) return {};
  MutexLock lock(&d.mu);
  const auto it = d.clients.find(port);
  return it == d.clients.end() ? std::string() : it->second;
}

}  // namespace lanzhou::server
