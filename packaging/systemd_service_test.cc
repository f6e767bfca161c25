// The server's package under a real systemd: the operations guide's systemd and journal
// commands, run as written (less `sudo`) against the installed .deb.
//
// systemd boots as PID 1 of a namespace of the test's own (packaging/testing/boot-systemd):
// a throwaway overlay of this machine's root, private /run, /tmp and /dev, a read-only /sys,
// its own network namespace (so the service's port 7000 is its own) and a cgroup of its own
// under the name=systemd hierarchy. The commands run inside it through nsenter. The test
// ends it with SIGKILL of its PID 1, which ends every process and mount in it.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "testing/child_process.h"
#include "testing/files.h"
#include "testing/paths.h"
#include "testing/shell.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lanzhou::testing::BinaryDir;
using lanzhou::testing::ChildProcess;
using lanzhou::testing::PkiDir;
using lanzhou::testing::ReadFileText;
using lanzhou::testing::RunShell;
using lanzhou::testing::RunShellCapture;
using lanzhou::testing::ShellQuote;
using lanzhou::testing::ShellResult;
using lanzhou::testing::SourceDir;
using lanzhou::testing::TempDir;

const char kCgroups[] = "/sys/fs/cgroup/systemd";
const char kConfig[] = "/etc/lanzhou/lanzhou-middleware.toml";

bool Have(const std::string& program) {
  return RunShell("command -v " + program + " >/dev/null") == 0;
}

// The server's package as package_build wrote it; empty when there is none.
std::string MiddlewareDeb() {
  std::error_code missing;
  for (const auto& entry : fs::directory_iterator(BinaryDir() + "/packages", missing)) {
    const std::string file = entry.path().filename().string();
    if (file.starts_with("lanzhou-middleware_") && file.ends_with(".deb")) {
      return entry.path().string();
    }
  }
  return {};
}

// The guide's text, in which every command a test runs as the guide's must appear.
const std::string& Guide() {
  static const std::string text = ReadFileText(SourceDir() + "/docs/operations.md");
  return text;
}

class SystemdService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || !Have("unshare") || !Have("nsenter") || !Have("script") ||
        !fs::exists("/lib/systemd/systemd")) {
      GTEST_SKIP() << "needs root, unshare, nsenter, script and systemd";
    }
    if (!fs::exists(std::string(kCgroups) + "/cgroup.procs")) {
      GTEST_SKIP() << "no name=systemd cgroup hierarchy at " << kCgroups;
    }
    deb_ = MiddlewareDeb();
    ASSERT_NE(deb_, "") << "no package in " << BinaryDir() << "/packages";
  }
  void TearDown() override { Shutdown(); }

  // Boots systemd and installs the package as the guide's first steps do: the package, the
  // certificate and key, the seeded database; the service is not started.
  void BootAndInstall() {
    ASSERT_NO_FATAL_FAILURE(Boot());
    const std::string tmp = "/proc/" + std::to_string(pid1_) + "/root/tmp/";
    const std::string pki = PkiDir();
    fs::copy_file(deb_, tmp + fs::path(deb_).filename().string());
    fs::copy_file(pki + "/server.crt", tmp + "server.crt");
    fs::copy_file(pki + "/server.key", tmp + "server.key");
    for (const std::string& command :
         {"apt install ./" + fs::path(deb_).filename().string(),
          std::string("install -d -o root -g lanzhou -m 0750 /etc/lanzhou/tls"),
          std::string("install -o root -g lanzhou -m 0644 server.crt /etc/lanzhou/tls/server.crt"),
          std::string("install -o root -g lanzhou -m 0640 server.key /etc/lanzhou/tls/server.key"),
          std::string("lanzhou-middleware seed --sqlite /var/lib/lanzhou/qvxf.sqlite")}) {
      EXPECT_NE(Guide().find(command), std::string::npos) << "not in the guide: " << command;
      // `sudo -u lanzhou` in the guide: runuser, which every Debian system has.
      const std::string as_user =
          command.starts_with("lanzhou-middleware ") ? "runuser -u lanzhou -- " : "";
      const ShellResult step = In("cd /tmp && " + as_user + command);
      ASSERT_EQ(step.status, 0) << command << "\n" << step.output;
    }
  }

  // Runs `command` with /bin/sh inside the booted system, as root, with a plain environment.
  ShellResult In(const std::string& command) const {
    return RunShellCapture("nsenter -t " + std::to_string(pid1_) +
                           " -m -p -n env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "
                           "SYSTEMD_COLORS=0 sh -c " +
                           ShellQuote(command) + " 2>&1");
  }

  // A command of the guide (less `sudo `), which must be there as written.
  ShellResult Guides(const std::string& command) const {
    EXPECT_TRUE(Guide().find(command) != std::string::npos) << "not in the guide: " << command;
    return In(command);
  }

  // How many servers the unit's ExecStop= drained to their end.
  int Drains() const {
    const std::string journal = In("journalctl -u lanzhou-middleware -o cat").output;
    int drains = 0;
    for (size_t at = journal.find("drained and stopped"); at != std::string::npos;
         at = journal.find("drained and stopped", at + 1)) {
      ++drains;
    }
    return drains;
  }

  // Edits the installed configuration with a sed script.
  void EditConfig(const std::string& sed) const {
    const ShellResult edit = In("sed -i " + ShellQuote(sed) + " " + kConfig);
    ASSERT_EQ(edit.status, 0) << edit.output;
  }

  void Boot() {
    cgroup_ = std::string(kCgroups) + "/lanzhou-test-" + std::to_string(getpid());
    ASSERT_TRUE(fs::create_directory(cgroup_)) << cgroup_;
    const std::string root = dir_.File("root");
    fs::create_directories(root);
    ASSERT_TRUE(boot_.Spawn(
        {"sh", "-c",
         "echo $$ > \"$1/cgroup.procs\" && exec unshare --kill-child=SIGKILL --mount --pid "
         "--net --cgroup --fork --propagation private sh \"$2\" \"$3\"",
         "boot-systemd", cgroup_, SourceDir() + "/packaging/testing/boot-systemd", root},
        dir_.File("boot.log")));
    // PID 1 of the namespace (unshare's only child) once it is systemd: before that it is
    // the script, and a command entering its namespace would see the host's files.
    const std::string children = "/proc/" + std::to_string(boot_.pid()) + "/task/" +
                                 std::to_string(boot_.pid()) + "/children";
    pid_t pid = -1;
    for (int i = 0; i < 600 && boot_.Running(); ++i) {
      const std::string text = ReadFileText(children);
      if (!text.empty()) pid = std::stoi(text);
      if (pid > 0 && ReadFileText("/proc/" + std::to_string(pid) + "/comm") == "systemd\n") {
        pid1_ = pid;
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_GT(pid1_, 0) << ReadFileText(dir_.File("boot.log"));
    // The boot is over once the test's target is reached ("running"); systemd's socket
    // answers a moment after it starts.
    ShellResult state;
    for (int i = 0; i < 100; ++i) {
      state = In("timeout 120 systemctl is-system-running --wait");
      const bool not_yet = state.output.starts_with("offline") ||
                           state.output.find("Failed to connect") != std::string::npos;
      if (!not_yet) break;
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(state.output, "running\n")
        << In("systemctl --failed --no-pager").output << ReadFileText(dir_.File("boot.log"));
  }

  void Shutdown() {
    if (pid1_ > 0) kill(pid1_, SIGKILL);
    pid1_ = -1;
    if (boot_.Running() && boot_.Wait(30000) < 0) boot_.Kill();
    if (cgroup_.empty()) return;
    // The cgroups systemd made, deepest first; the kernel frees each once its last process
    // has been reaped.
    for (int i = 0; i < 100 && fs::exists(cgroup_); ++i) {
      RunShell("find " + ShellQuote(cgroup_) + " -depth -type d -exec rmdir {} + 2>/dev/null");
      if (fs::exists(cgroup_)) std::this_thread::sleep_for(100ms);
    }
    EXPECT_FALSE(fs::exists(cgroup_)) << cgroup_;
    cgroup_.clear();
  }

  TempDir dir_{"lz-systemd"};
  std::string deb_;
  std::string cgroup_;
  ChildProcess boot_;
  pid_t pid1_ = -1;
};

struct Step {
  const char* command;  // as in the guide, less `sudo `
  int status;
  const char* shows;  // what its output holds
  const char* hides;  // what it must not hold, or ""
};

// The guide's first start, the state and logs it points at, a restart and a stop: Type=notify
// reports "active (running)" only once the server sent READY=1 and its Status=, and the stop
// goes through the unit's drain (ExecStop=) and waits for it.
TEST_F(SystemdService, TheGuidesStartStatusLogsRestartAndStopAnswerAsItSays) {
  ASSERT_NO_FATAL_FAILURE(BootAndInstall());
  const Step steps[] = {
      {"systemctl enable --now lanzhou-middleware", 0, "multi-user.target.wants", ""},
      {"systemctl status lanzhou-middleware", 0, "Active: active (running)", ""},
      {"systemctl status lanzhou-middleware", 0, "Status: \"listening on port 7000\"", ""},
      {"systemctl is-active lanzhou-middleware", 0, "active\n", ""},
      {"journalctl -u lanzhou-middleware", 0, "listening on port 7000", ""},
      {"journalctl -u lanzhou-middleware -p warning", 0, "", "listening on port"},
      {"systemctl restart lanzhou-middleware", 0, "", "failed"},
      {"journalctl -u lanzhou-middleware", 0, "drained and stopped", ""},
      {"systemctl is-active lanzhou-middleware", 0, "active\n", ""},
      {"systemctl stop lanzhou-middleware", 0, "", "failed"},
      {"systemctl is-active lanzhou-middleware", 3, "inactive\n", ""},
      {"journalctl -u lanzhou-middleware -n 5", 0, "Stopped lanzhou-middleware.service",
       "code=killed"},
  };
  for (const Step& step : steps) {
    const ShellResult run = Guides(step.command);
    EXPECT_EQ(run.status, step.status) << step.command << "\n" << run.output;
    EXPECT_NE(run.output.find(step.shows), std::string::npos) << step.command << "\n" << run.output;
    if (*step.hides) {
      EXPECT_EQ(run.output.find(step.hides), std::string::npos) << step.command << "\n"
                                                                << run.output;
    }
  }
  // The restart and the stop each drained the server that ran: two drains, two clean ends.
  EXPECT_EQ(Drains(), 2) << In("journalctl -u lanzhou-middleware -o cat").output;
  // A start that cannot succeed fails, and the journal's last lines say why.
  ASSERT_NO_FATAL_FAILURE(EditConfig("$a [[[broken"));
  const ShellResult start = In("systemctl start lanzhou-middleware");
  EXPECT_EQ(start.status, 1) << start.output;
  EXPECT_NE(start.output.find("Job for lanzhou-middleware.service failed"), std::string::npos)
      << start.output;
  const ShellResult why = Guides("journalctl -u lanzhou-middleware -n 5");
  EXPECT_NE(why.output.find("Error while parsing"), std::string::npos) << why.output;
}

// `systemctl reload` waits for the server's answer: it succeeds when the server reloaded and
// fails with systemd's own words when it did not, the running configuration staying; the
// unit's Status= and the journal say which.
TEST_F(SystemdService, AReloadSucceedsOrFailsAsTheServerDid) {
  ASSERT_NO_FATAL_FAILURE(BootAndInstall());
  ASSERT_EQ(Guides("systemctl enable --now lanzhou-middleware").status, 0);
  const struct {
    const char* name;
    const char* sed;          // the operator's edit of the configuration
    int status;               // of `systemctl reload`
    const char* says;         // what `systemctl reload` writes
    const char* status_line;  // `systemctl status`
    const char* journal;      // `journalctl -u lanzhou-middleware -n 5`
  } cases[] = {
      {"a reloadable setting", "s/^level = \"info\"/level = \"debug\"/", 0, "",
       "Status: \"configuration reloaded\"", "reloaded /etc/lanzhou/lanzhou-middleware.toml"},
      {"a setting that takes a restart", "s/^max_threads = 200/max_threads = 100/", 0, "",
       "Status: \"configuration reloaded\"", "[server] max_threads takes effect at the next start"},
      {"a mistake in the file", "$a [[[broken", 1, "Job for lanzhou-middleware.service failed",
       "Status: \"reload failed; the running configuration stays\"",
       "reload failed; the running configuration stays"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pid = In("systemctl show -p MainPID --value lanzhou-middleware").output;
    ASSERT_NO_FATAL_FAILURE(EditConfig(c.sed));
    const ShellResult reload = Guides("systemctl reload lanzhou-middleware");
    EXPECT_EQ(reload.status, c.status) << reload.output;
    EXPECT_NE(reload.output.find(c.says), std::string::npos) << reload.output;
    const ShellResult status = Guides("systemctl status lanzhou-middleware");
    EXPECT_NE(status.output.find(c.status_line), std::string::npos) << status.output;
    EXPECT_NE(status.output.find("Active: active (running)"), std::string::npos) << status.output;
    const ShellResult journal = Guides("journalctl -u lanzhou-middleware -n 5");
    EXPECT_NE(journal.output.find(c.journal), std::string::npos) << journal.output;
    // Reloaded in place: the same server process.
    EXPECT_EQ(In("systemctl show -p MainPID --value lanzhou-middleware").output, pid);
  }
  // The failure is a warning or worse; the start's line is not.
  const ShellResult warnings = Guides("journalctl -u lanzhou-middleware -p warning");
  EXPECT_NE(warnings.output.find("reload failed"), std::string::npos) << warnings.output;
  EXPECT_EQ(warnings.output.find("listening on port"), std::string::npos) << warnings.output;

  // A plain SIGHUP reloads the same way, the file mended; the sender learns nothing.
  ASSERT_NO_FATAL_FAILURE(EditConfig("$d"));
  EXPECT_NE(Guide().find("`kill -HUP`"), std::string::npos);
  const ShellResult hup =
      In("kill -HUP \"$(systemctl show -p MainPID --value lanzhou-middleware)\"");
  EXPECT_EQ(hup.status, 0) << hup.output;
  EXPECT_EQ(hup.output, "");
  ASSERT_EQ(In("for i in $(seq 100); do systemctl status lanzhou-middleware | "
               "grep -q 'configuration reloaded' && exit 0; sleep 0.1; done; exit 1")
                .status,
            0)
      << In("systemctl status lanzhou-middleware").output;

  // The certificate renewed as the guide says: the new files written beside the old and moved
  // over them, a reload, and the guide's check of the expiry that new connections see (the
  // server's name resolved by the booted system's own /etc/hosts).
  const std::string renew =
      "cd /tmp && echo '127.0.0.1 server.example' >> /etc/hosts && "
      "openssl req -new -key server.key -subj /CN=server.example 2>/dev/null | "
      "openssl x509 -req -CA ca.crt -CAkey ca.key -set_serial 23 -days 45 -out renewed.crt "
      "2>/dev/null && "
      "install -o root -g lanzhou -m 0644 renewed.crt /etc/lanzhou/tls/server.crt.new && "
      "mv /etc/lanzhou/tls/server.crt.new /etc/lanzhou/tls/server.crt && "
      "openssl x509 -noout -enddate -in renewed.crt";
  const std::string pki = PkiDir();
  const std::string tmp = "/proc/" + std::to_string(pid1_) + "/root/tmp/";
  fs::copy_file(pki + "/ca.crt", tmp + "ca.crt");
  fs::copy_file(pki + "/ca.key", tmp + "ca.key");
  const ShellResult renewed = In(renew);
  ASSERT_EQ(renewed.status, 0) << renewed.output;
  ASSERT_TRUE(renewed.output.starts_with("notAfter=")) << renewed.output;
  const std::string expiry_check =
      "openssl s_client -connect server.example:7000 -servername server.example </dev/null "
      "2>/dev/null |\n  openssl x509 -noout -enddate";
  EXPECT_NE(Guide().find(expiry_check), std::string::npos);
  const std::string expiry = "cd /tmp && " + expiry_check.substr(0, expiry_check.find('\n')) +
                             " openssl x509 -noout -enddate";
  EXPECT_NE(In(expiry).output, renewed.output);  // not before the reload
  EXPECT_EQ(Guides("systemctl reload lanzhou-middleware").status, 0);
  EXPECT_EQ(In(expiry).output, renewed.output);
}

// An upgrade with apt restarts the running service through its drain, on the new program, and
// so does going back; removing the package stops it and keeps the databases and the user.
TEST_F(SystemdService, AnUpgradeRestartsTheServiceAndARemovalStopsIt) {
  ASSERT_NO_FATAL_FAILURE(BootAndInstall());
  ASSERT_EQ(Guides("systemctl enable --now lanzhou-middleware").status, 0);
  // The next version: this package under a higher version number.
  const std::string tmp = "/proc/" + std::to_string(pid1_) + "/root/tmp/";
  const ShellResult repack = RunShellCapture(
      "set -e; d=" + ShellQuote(tmp + "next") + "; dpkg-deb -R " + ShellQuote(deb_) +
      " \"$d\"; sed -i 's/^Version: .*/Version: 0.1.1/' \"$d/DEBIAN/control\"; dpkg-deb -b "
      "\"$d\" " +
      ShellQuote(tmp + "lanzhou-middleware_0.1.1_amd64.deb") + " >/dev/null 2>&1");
  ASSERT_EQ(repack.status, 0) << repack.output;
  const std::string before = In("systemctl show -p MainPID --value lanzhou-middleware").output;
  const std::string upgrade = "apt install ./lanzhou-middleware_<new>_amd64.deb";
  EXPECT_NE(Guide().find(upgrade), std::string::npos);
  const ShellResult upgraded = In("cd /tmp && apt install ./lanzhou-middleware_0.1.1_amd64.deb");
  EXPECT_EQ(upgraded.status, 0) << upgraded.output;
  EXPECT_EQ(In("dpkg-query -W -f '${Version}' lanzhou-middleware").output, "0.1.1");
  EXPECT_EQ(Guides("systemctl is-active lanzhou-middleware").output, "active\n");
  EXPECT_NE(In("systemctl show -p MainPID --value lanzhou-middleware").output, before);
  EXPECT_EQ(Drains(), 1) << In("journalctl -u lanzhou-middleware -o cat").output;

  // Back to the previous package the same way, confirmed as an operator would: dpkg takes it
  // as a downgrade, and the service restarts again through its drain.
  fs::copy_file(deb_, tmp + "old.deb");
  EXPECT_NE(Guide().find("`apt install ./old.deb`"), std::string::npos);
  const ShellResult downgraded = In("cd /tmp && yes | apt install ./old.deb");
  EXPECT_EQ(downgraded.status, 0) << downgraded.output;
  EXPECT_NE(downgraded.output.find("DOWNGRADED"), std::string::npos) << downgraded.output;
  EXPECT_EQ(In("dpkg-query -W -f '${Version}' lanzhou-middleware").output, "0.1.0");
  EXPECT_EQ(Guides("systemctl is-active lanzhou-middleware").output, "active\n");
  EXPECT_EQ(Drains(), 2);

  EXPECT_NE(Guide().find("`apt remove`"), std::string::npos);
  const ShellResult removed = In("apt remove -y lanzhou-middleware");
  EXPECT_EQ(removed.status, 0) << removed.output;
  const ShellResult state = Guides("systemctl is-active lanzhou-middleware");
  EXPECT_NE(state.status, 0);
  EXPECT_EQ(state.output, "inactive\n");
  EXPECT_EQ(Drains(), 3);
  EXPECT_EQ(In("test -f /var/lib/lanzhou/qvxf.sqlite && getent passwd lanzhou >/dev/null").status,
            0);
}

// The drop-ins the guide asks for, written with `systemctl edit` (its editor writes the
// guide's lines): without one the service cannot do what the configuration asks; with it,
// after a restart, it can.
TEST_F(SystemdService, TheGuidesDropInsTakeEffect) {
  const struct {
    const char* name;
    const char* setup;    // as root, the service running
    const char* drop_in;  // the guide's lines
    const char* probe;    // restarts the service and tries what the drop-in allows
  } cases[] = {
      {"a database outside the state folder",
       "mkdir -p /srv/lanzhou && chown lanzhou:lanzhou /srv/lanzhou && "
       "runuser -u lanzhou -- lanzhou-middleware seed --sqlite /srv/lanzhou/qvxf.sqlite && "
       "sed -i 's|/var/lib/lanzhou/qvxf.sqlite|/srv/lanzhou/qvxf.sqlite|' "
       "/etc/lanzhou/lanzhou-middleware.toml",
       "ReadWritePaths=/srv/lanzhou\n",
       "systemctl restart lanzhou-middleware && nsenter -t \"$(systemctl show -p MainPID "
       "--value lanzhou-middleware)\" -m touch /srv/lanzhou/qvxf.sqlite-shm"},
      {"a port below 1024",
       "sed -i 's|^listen = \"0.0.0.0:7000\"|listen = \"0.0.0.0:700\"|' "
       "/etc/lanzhou/lanzhou-middleware.toml",
       "AmbientCapabilities=CAP_NET_BIND_SERVICE\nCapabilityBoundingSet=CAP_NET_BIND_SERVICE\n",
       "systemctl restart lanzhou-middleware && systemctl status lanzhou-middleware | "
       "grep -F 'Status: \"listening on port 700\"'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(BootAndInstall());
    ASSERT_EQ(Guides("systemctl enable --now lanzhou-middleware").status, 0);
    const ShellResult setup = In(c.setup);
    ASSERT_EQ(setup.status, 0) << setup.output;
    const ShellResult before = In(c.probe);
    EXPECT_NE(before.status, 0) << before.output;
    // The editor systemctl starts writes the drop-in; systemctl wants a terminal (script).
    ASSERT_TRUE(lanzhou::testing::WriteFileText(
        "/proc/" + std::to_string(pid1_) + "/root/tmp/editor",
        "#!/bin/sh\nprintf '[Service]\\n%s' " + ShellQuote(c.drop_in) + " > \"$1\"\n"));
    EXPECT_NE(Guide().find("systemctl edit lanzhou-middleware"), std::string::npos);
    const ShellResult edit =
        In("chmod +x /tmp/editor && SYSTEMD_EDITOR=/tmp/editor script -qec "
           "'systemctl edit lanzhou-middleware' /dev/null");
    ASSERT_EQ(edit.status, 0) << edit.output;
    const ShellResult after = In(c.probe);
    EXPECT_EQ(after.status, 0) << after.output
                               << In("journalctl -u lanzhou-middleware -n 20").output;
    Shutdown();
  }
}

}  // namespace
