/*
 * Runs a throwaway mariadbd as a child process of the test. Start makes the data folder once with
 * mariadb-install-db, builds the mariadbd command line from Listening and polls the unix socket
 * until a client query succeeds. Stop, Kill, Freeze and Thaw only send signals to that child. Sql
 * and the readiness check both go through the mariadb client on the socket as root. Each instance
 * keeps its files, ports and child in its own temporary folder and members, so a restart reuses
 * the data and ports of the previous start.
 */
#include "server/testing/mariadb_instance.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "testing/child_process.h"
#include "testing/files.h"
#include "testing/shell.h"

namespace lanzhou::testing {
namespace {

// Path of the first executable `name` found in these four folders, in this order; an empty string
// when none has it, which Available takes as not installed.
std::string Find(const char* name) {
  for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/usr/local/sbin/", "/usr/local/bin/"}) {
    const std::string p = std::string(dir) + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

// A TCP port on 127.0.0.1 that nothing listens on now.
int FreeLoopbackPort() {
  // Binding to port 0 makes the kernel pick a free port, which getsockname then reads back; the
  // socket is closed before mariadbd binds it, so another process could take the port in between.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

constexpr char kGaleraProvider[] = "/usr/lib/galera/libgalera_smm.so";

}  // namespace

bool MariadbInstance::GaleraAvailable() {
  return Available() && access(kGaleraProvider, R_OK) == 0;
}

bool MariadbInstance::Available() {
  return !Find("mariadbd").empty() && !Find("mariadb-install-db").empty() &&
         !Find("mariadb").empty();
}

// The socket path is fixed for the life of the instance, so every restart and every Sql call uses
// the same one.
MariadbInstance::MariadbInstance() : dir_("lz-mariadb") { socket_ = dir_.File("sock"); }

MariadbInstance::~MariadbInstance() { Stop(); }

bool MariadbInstance::Start(std::string* error) { return Start(error, Listening()); }

bool MariadbInstance::Start(std::string* error, const Listening& listening) {
  const std::string data = dir_.File("data");
  const std::string install_log = dir_.File("install.log");
  // A folder of its own for temporary tables: mariadbd removes every "#sql…" file of its
  // temporary folder when it starts, so servers sharing /tmp delete each other's tables.
  const std::string tmp = dir_.File("tmp");
  std::error_code made;
  std::filesystem::create_directories(tmp, made);
  if (made) {
    *error = "cannot make " + tmp + ": " + made.message();
    return false;
  }
  // Install only when there is no data folder yet, so a second Start keeps the tables and accounts
  // of the first.
  if (access(data.c_str(), F_OK) != 0) {
    ChildProcess install;
    if (!install.Spawn(
            {Find("mariadb-install-db"), "--no-defaults", "--datadir=" + data, "--tmpdir=" + tmp,
             "--user=root", "--auth-root-authentication-method=socket", "--skip-test-db",
             "--skip-name-resolve"},
            install_log) ||
        install.Wait(120000) != 0) {
      // Covers both a failed spawn and an install that exits non-zero or runs past 120 s; the
      // install log is the error.
      install.Kill();
      *error = "mariadb-install-db failed:\n" + ReadFileText(install_log);
      return false;
    }
  }
  std::vector<std::string> argv = {Find("mariadbd"),
                                   "--no-defaults",
                                   "--datadir=" + data,
                                   "--tmpdir=" + tmp,
                                   "--socket=" + socket_,
                                   "--user=root",
                                   "--pid-file=" + dir_.File("mariadbd.pid"),
                                   "--log-error=" + dir_.File("error.log"),
                                   "--innodb-buffer-pool-size=64M",
                                   "--innodb-use-native-aio=0",
                                   "--max-connections=400",
                                   "--skip-log-bin",
                                   "--character-set-server=utf8mb4"};
  // A start without `tcp` forgets the port; one with it keeps the port of an earlier start, so
  // clients that saved it can reconnect after a restart.
  if (!listening.tcp) {
    port_ = 0;
  } else if (port_ == 0) {
    port_ = FreeLoopbackPort();
  }
  if (port_ != 0) {
    argv.push_back("--bind-address=127.0.0.1");
    argv.push_back("--skip-name-resolve");  // accounts name 127.0.0.1, never a looked-up name
    argv.push_back("--port=" + std::to_string(port_));
  } else {
    argv.push_back("--skip-networking");
  }
  if (!listening.tls.certificate.empty()) {
    argv.push_back("--ssl-cert=" + listening.tls.certificate);
    argv.push_back("--ssl-key=" + listening.tls.key);
  } else {
    argv.push_back("--skip-ssl");
  }
  // Same rule as the TCP port: the group port survives restarts only while `galera` stays on.
  if (!listening.galera) {
    group_port_ = 0;
  } else {
    if (group_port_ == 0) group_port_ = FreeLoopbackPort();
    const std::string group = "127.0.0.1:" + std::to_string(group_port_);
    argv.insert(
        argv.end(),
        {"--wsrep-on=ON", std::string("--wsrep-provider=") + kGaleraProvider,
         std::string("--wsrep-cluster-name=") + kGaleraCluster, "--wsrep-cluster-address=gcomm://",
         "--binlog-format=ROW", "--innodb-autoinc-lock-mode=2", "--wsrep-node-address=" + group,
         "--wsrep-provider-options=gmcast.listen_addr=tcp://" + group + ";gcache.size=16M"});
  }
  if (!server_.Spawn(argv, dir_.File("mariadbd.out"))) {
    *error = "cannot start mariadbd";
    return false;
  }
  // Polls every 100 ms for up to 90 s; checking Running first turns an early exit into an error
  // that carries the server's error log instead of a long wait.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (std::chrono::steady_clock::now() < until) {
    if (!server_.Running()) {
      *error = "mariadbd exited at start:\n" + ErrorLog();
      return false;
    }
    // The socket file can exist before the server accepts queries, so only a successful `select 1`
    // counts as ready.
    if (access(socket_.c_str(), F_OK) == 0 &&
        RunShell(Find("mariadb") + " --no-defaults --socket=" + socket_ +
                 " -uroot -e 'select 1' >/dev/null 2>&1") == 0) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  server_.Kill();
  *error = "mariadbd did not answer within 90 s:\n" + ErrorLog();
  return false;
}

void MariadbInstance::Stop() {
  if (!server_.Running()) return;
  server_.Signal(SIGCONT);  // a frozen server could not act on SIGTERM
  server_.Signal(SIGTERM);
  // Up to 30 s for a clean shutdown, then SIGKILL.
  if (server_.Wait(30000) == -1) server_.Kill();
}

void MariadbInstance::Kill() { server_.Kill(); }

namespace {

// Whether every thread of process `pid` has stopped: a stop signal is only pending until each
// thread next leaves the kernel, and a thread still running meanwhile can answer a query.
bool AllThreadsStopped(pid_t pid) {
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  bool any = false;
  // Each entry is one thread; an unreadable or vanished task folder yields no entries, and `any`
  // stays false so the process counts as not stopped.
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    const std::string stat = ReadFileText((task.path() / "stat").string());
    // The thread name in parentheses may itself hold ')', so the state letter is found after the
    // last one: "1234 (mariadbd) T ..." gives 'T'.
    const size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= stat.size()) return false;
    const char state = stat[name_end + 2];
    if (state != 'T' && state != 't') return false;
    any = true;
  }
  return any;
}

}  // namespace

void MariadbInstance::Freeze() {
  server_.Signal(SIGSTOP);
  // At most 500 checks 10 ms apart, so Freeze returns after about 5 s even if some thread never
  // reaches the stopped state.
  for (int i = 0; i < 500 && !AllThreadsStopped(server_.pid()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void MariadbInstance::Thaw() { server_.Signal(SIGCONT); }

bool MariadbInstance::Sql(const std::string& sql, std::string* error, std::string* output) {
  const std::string file = dir_.File("statement.sql");
  const std::string out = dir_.File("statement.out");
  // The statement goes through a file so the shell never has to quote the SQL; a failed write
  // returns false with `error` unchanged.
  if (!WriteFileText(file, sql)) return false;
  if (RunShell(Find("mariadb") + " --no-defaults --socket=" + socket_ + " -uroot < " + file +
               " > " + out + " 2>&1") != 0) {
    *error = ReadFileText(out);
    return false;
  }
  // The same file holds both streams, so on success `output` can contain warnings printed to
  // stderr as well as the rows.
  if (output) *output = ReadFileText(out);
  return true;
}

std::string MariadbInstance::ErrorLog() const { return ReadFileText(dir_.File("error.log")); }

}  // namespace lanzhou::testing
