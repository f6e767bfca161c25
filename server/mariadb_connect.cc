#include "server/mariadb_connect.h"

#include <errmsg.h>
#include <mysqld_error.h>
#include <poll.h>
#include <spdlog/spdlog.h>

#include <cerrno>

namespace lanzhou::server::mariadb {
namespace {

// With `tls`, a connection is encrypted or not made, and the server's certificate must chain
// to the configured CA (the system's when none is) and name the host connected to.
void RequireTls(const DatabaseConfig& c, MYSQL* m) {
  if (!c.tls) return;
  const my_bool on = 1;
  mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &on);
  mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
  if (!c.tls_ca.empty()) mysql_options(m, MYSQL_OPT_SSL_CA, c.tls_ca.c_str());
  if (!c.tls_cert.empty()) mysql_options(m, MYSQL_OPT_SSL_CERT, c.tls_cert.c_str());
  if (!c.tls_key.empty()) mysql_options(m, MYSQL_OPT_SSL_KEY, c.tls_key.c_str());
}

MYSQL* ConnectTo(const DatabaseConfig& c, const Endpoint& to, const std::string& password,
                 std::string* error) {
  MYSQL* m = mysql_init(nullptr);
  if (!m) {
    *error = "out of memory";
    return nullptr;
  }
  const unsigned int connect_timeout = static_cast<unsigned int>(c.connect_timeout_seconds);
  const unsigned int io_timeout = static_cast<unsigned int>(c.read_timeout_seconds);
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
  mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &io_timeout);
  mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &io_timeout);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  RequireTls(c, m);
  const char* host = to.host.empty() ? nullptr : to.host.c_str();
  const char* socket = to.host.empty() && !c.socket.empty() ? c.socket.c_str() : nullptr;
  if (!mysql_real_connect(m, host, c.user.empty() ? nullptr : c.user.c_str(),
                          password.empty() ? nullptr : password.c_str(),
                          c.schema.empty() ? nullptr : c.schema.c_str(), to.port, socket, 0)) {
    *error = std::string("cannot connect: ") + mysql_error(m);
    mysql_close(m);
    return nullptr;
  }
  if (c.tls && !mysql_get_ssl_cipher(m)) {
    *error = "cannot connect: the connection is not encrypted";
    mysql_close(m);
    return nullptr;
  }
  return m;
}

// The rows of `sql` (a SHOW with two columns: name and value) as a map, or false with the
// reason in `why`.
bool ShowPairs(MYSQL* m, const char* sql, std::map<std::string, std::string>* pairs,
               std::string* why) {
  pairs->clear();
  MYSQL_RES* r = mysql_query(m, sql) == 0 ? mysql_store_result(m) : nullptr;
  if (!r) {
    *why = std::string("cannot ask whether it is ready: ") + mysql_error(m);
    return false;
  }
  while (MYSQL_ROW row = mysql_fetch_row(r)) {
    if (row[0] && row[1]) (*pairs)[row[0]] = row[1];
  }
  mysql_free_result(r);
  return true;
}

// Whether the server takes statements. A Galera node outside its cluster's primary component,
// not yet synced or told to reject queries accepts connections yet refuses every statement
// that reads a table (ER_UNKNOWN_COM_ERROR); a server without Galera, or with it switched
// off, is ready. Costs one round trip, two on a Galera node.
bool Ready(MYSQL* m, std::string* why) {
  std::map<std::string, std::string> vars;
  if (!ShowPairs(m, "SHOW VARIABLES WHERE Variable_name IN ('wsrep_on', 'wsrep_reject_queries')",
                 &vars, why)) {
    return false;
  }
  if (vars["wsrep_on"] != "ON") return true;
  if (vars["wsrep_reject_queries"] != "NONE" && !vars["wsrep_reject_queries"].empty()) {
    *why = "not ready: the Galera node rejects queries (wsrep_reject_queries = " +
           vars["wsrep_reject_queries"] + ")";
    return false;
  }
  std::map<std::string, std::string> status;
  if (!ShowPairs(m,
                 "SHOW STATUS WHERE Variable_name IN ('wsrep_ready', 'wsrep_cluster_status', "
                 "'wsrep_local_state_comment')",
                 &status, why)) {
    return false;
  }
  if (status["wsrep_ready"] == "ON") return true;
  *why = "not ready: the Galera node is not ready for statements (wsrep_ready = " +
         status["wsrep_ready"] + ", cluster status " + status["wsrep_cluster_status"] + ", state " +
         status["wsrep_local_state_comment"] + ")";
  return false;
}

}  // namespace

// The servers of `c` in the order they are tried: its hosts, or its one host (or socket).
// The hosts' form was checked when the configuration was read.
std::vector<Endpoint> EndpointsOf(const DatabaseConfig& c) {
  std::vector<Endpoint> out;
  if (c.hosts.empty()) {
    const auto port = static_cast<unsigned int>(c.port);
    out.push_back({c.host, port,
                   c.host.empty() ? (c.socket.empty() ? "localhost" : c.socket)
                                  : c.host + ":" + std::to_string(port)});
    return out;
  }
  for (const std::string& address : c.hosts) {
    const size_t colon = address.rfind(':');
    std::string host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    out.push_back(
        {host, static_cast<unsigned int>(std::stoul(address.substr(colon + 1))), address});
  }
  return out;
}

// Connects to the first of `servers` that answers (and takes `setup`, when given), trying
// them in order from `*first` on and wrapping around; `*first` becomes the one connected
// to, `*label` its name. A server that answers but is not ready for statements is skipped
// like one that does not answer; each server that is skipped is logged with the reason.
MYSQL* ConnectAny(const DatabaseConfig& c, const std::vector<Endpoint>& servers, size_t* first,
                  const std::function<bool(MYSQL*, std::string*)>& setup, std::string* label,
                  std::string* error) {
  std::string password;
  if (!ReadPassword(c, &password, error)) return nullptr;
  std::string reasons;
  for (size_t i = 0; i < servers.size(); ++i) {
    const size_t k = (*first + i) % servers.size();
    std::string why;
    MYSQL* m = ConnectTo(c, servers[k], password, &why);
    if (m && (!Ready(m, &why) || (setup && !setup(m, &why)))) {
      mysql_close(m);
      m = nullptr;
    }
    if (m) {
      *first = k;
      *label = servers[k].label;
      if (servers.size() > 1) spdlog::info("database {}: connected to {}", c.name, *label);
      return m;
    }
    if (servers.size() == 1) {
      *error = why;
      return nullptr;
    }
    spdlog::warn("database {}: skipping {}: {}", c.name, servers[k].label, why);
    reasons += (reasons.empty() ? "" : "; ") + servers[k].label + ": " + why;
  }
  *error = "no server of hosts answered (" + reasons + ")";
  return nullptr;
}

// Read-only and bounded, whatever the account may do.
bool SetUpSession(const DatabaseConfig& c, MYSQL* m, std::string* error) {
  if (mysql_query(m, "SET SESSION TRANSACTION READ ONLY") != 0) {
    *error = std::string("cannot set up the connection: ") + mysql_error(m);
    return false;
  }
  const std::string limit =
      "SET SESSION max_statement_time = " + std::to_string(c.read_timeout_seconds);
  mysql_query(m, limit.c_str());  // MySQL lacks it; the read time-out still bounds a call
  return true;
}

// Whether an idle connection can still serve: the server sends nothing unasked, so anything
// to read (an error packet before it hung up, the end of the stream) means it closed it.
bool StillOpen(Connection& c) {
  pollfd p{mysql_get_socket(c.mysql), POLLIN | POLLRDHUP, 0};
  int n;
  do {
    n = poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n == 0;
}

Broken BrokenBy(unsigned int err) {
  switch (err) {
    case ER_UNKNOWN_COM_ERROR:
      return Broken::kNotReady;
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_CONN_HOST_ERROR:
    case CR_CONNECTION_ERROR:
    case CR_SERVER_LOST_EXTENDED:
    case ER_SERVER_SHUTDOWN:
    case ER_CONNECTION_KILLED:
    // The link itself broke. Over TLS a server that dies mid-statement ends the stream
    // without TLS's closing record, which the connector reports as a TLS error ("unexpected
    // eof while reading"), not as a lost server. A read or write that failed, or a packet
    // that makes no sense, leaves nothing more to say over the link either.
    case CR_SSL_CONNECTION_ERROR:
    case CR_MALFORMED_PACKET:
    case CR_ERR_NET_READ:
    case CR_ERR_NET_WRITE:
      return Broken::kLost;
    default:
      return Broken::kNo;
  }
}

}  // namespace lanzhou::server::mariadb
