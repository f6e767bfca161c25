// The Debian packages that `cpack -G DEB` writes from this build, checked as Debian's tools,
// a desktop user and an operator would: their contents and computed dependencies, lintian,
// the AppStream and desktop validators, and the installed program started from a throwaway
// root (the package unpacked with dpkg -x) and from a `cmake --install` prefix.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "deploy/deployment.h"
#include "platform/os/instance_lock.h"
#include "server/testing/server_process.h"
#include "testing/child_process.h"
#include "testing/files.h"
#include "testing/paths.h"
#include "testing/shell.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lanzhou::testing::BinaryDir;
using lanzhou::testing::BinDir;
using lanzhou::testing::ChildProcess;
using lanzhou::testing::ReadFileText;
using lanzhou::testing::RunShell;
using lanzhou::testing::RunShellCapture;
using lanzhou::testing::ShellResult;
using lanzhou::testing::TempDir;

const std::string kGuardName = "岚舟查询";

bool Have(const std::string& program) {
  return RunShell("command -v " + program + " >/dev/null") == 0;
}

// The packages are written once, before these tests, by the test package_build (into
// <build>/packages); each test program unpacks them into roots of its own.
class Packages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir("lz-packages");
    for (const char* name : {"lanzhou-query", "lanzhou-middleware"}) {
      const std::string deb = Deb(name);
      if (!deb.empty()) RunShell("dpkg -x '" + deb + "' '" + Root(name) + "'");
    }
  }
  static void TearDownTestSuite() { delete dir_; }
  void SetUp() override {
    ASSERT_NE(Deb("lanzhou-query"), "") << "no packages in " << PackageDir();
    ASSERT_NE(Deb("lanzhou-middleware"), "") << "no packages in " << PackageDir();
  }

  static std::string PackageDir() { return BinaryDir() + "/packages"; }
  // The package file <name>_<version>_<arch>.deb; empty when there is none.
  static std::string Deb(const std::string& name) {
    std::error_code missing;
    for (const auto& entry : fs::directory_iterator(PackageDir(), missing)) {
      const std::string file = entry.path().filename().string();
      if (file.rfind(name + "_", 0) == 0 && file.ends_with(".deb")) return entry.path().string();
    }
    return {};
  }
  static std::string Root(const std::string& name) { return dir_->File("root-" + name); }
  static std::string Field(const std::string& name, const std::string& field) {
    return RunShellCapture("dpkg-deb -f '" + Deb(name) + "' " + field).output;
  }

  static TempDir* dir_;
};

TempDir* Packages::dir_ = nullptr;

TEST_F(Packages, EachPackageHoldsItsFilesWithDependenciesComputedFromItsBinaries) {
  const struct {
    const char* package;
    const char* path;
  } files[] = {
      {"lanzhou-query", "usr/bin/lanzhou-query"},
      {"lanzhou-query", "usr/lib/lanzhou-query/libCLIENT.so"},
      {"lanzhou-query", "usr/share/applications/lanzhou-query.desktop"},
      {"lanzhou-query", "usr/share/icons/hicolor/48x48/apps/lanzhou-query.png"},
      {"lanzhou-query", "usr/share/man/man1/lanzhou-query.1.gz"},
      {"lanzhou-query", "usr/share/doc/lanzhou-query/copyright"},
      {"lanzhou-query", "usr/share/doc/lanzhou-query/changelog.gz"},
      {"lanzhou-middleware", "usr/bin/lanzhou-middleware"},
      {"lanzhou-middleware", "usr/share/man/man1/lanzhou-middleware.1.gz"},
      {"lanzhou-middleware", "etc/lanzhou/lanzhou-middleware.toml"},
      {"lanzhou-middleware", "lib/systemd/system/lanzhou-middleware.service"},
      {"lanzhou-middleware", "usr/lib/sysusers.d/lanzhou-middleware.conf"},
      {"lanzhou-middleware", "usr/lib/tmpfiles.d/lanzhou-middleware.conf"},
      {"lanzhou-middleware", "usr/share/doc/lanzhou-middleware/operations.md.gz"},
      {"lanzhou-middleware", "usr/share/doc/lanzhou-middleware/examples/lanzhou-middleware.toml"},
      {"lanzhou-middleware", "usr/share/doc/lanzhou-middleware/examples/cluster/galera.cnf.in"},
      {"lanzhou-middleware",
       "usr/share/doc/lanzhou-middleware/examples/cluster/middleware.toml.in"},
      {"lanzhou-middleware", "usr/share/doc/lanzhou-middleware/examples/cluster/haproxy.cfg.in"},
      {"lanzhou-middleware",
       "usr/share/lanzhou-middleware/prometheus/lanzhou-middleware.rules.yml"},
      {"lanzhou-middleware", "usr/share/lanzhou-middleware/grafana/lanzhou-middleware.json"},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(std::string(f.package) + ": " + f.path);
    EXPECT_TRUE(fs::is_regular_file(Root(f.package) + "/" + f.path));
  }
  const std::string ca = lanzhou::CompiledDeployment().ca_bundle;
  if (!ca.empty()) {
    EXPECT_EQ(ReadFileText(Root("lanzhou-query") + "/usr/share/lanzhou-query/ca.pem"),
              ReadFileText(ca));
  }
  // dpkg-shlibdeps found the libraries each binary links.
  EXPECT_NE(Field("lanzhou-query", "Depends").find("libqt6widgets6"), std::string::npos);
  EXPECT_NE(Field("lanzhou-query", "Depends").find("libgrpc++"), std::string::npos);
  EXPECT_NE(Field("lanzhou-middleware", "Depends").find("libsqlite3-0"), std::string::npos);
  EXPECT_NE(Field("lanzhou-middleware", "Depends").find("libsystemd0"), std::string::npos);
  // The operator's edits of the configuration survive upgrades.
  EXPECT_EQ(RunShellCapture("dpkg-deb -I '" + Deb("lanzhou-middleware") + "' conffiles").output,
            "/etc/lanzhou/lanzhou-middleware.toml\n");
}

// On a fresh install the guide's seeding step failed ("unable to open database file"):
// /var/lib/lanzhou appeared only when systemd first started the unit. The package installed
// with dpkg -i into a throwaway copy of this machine (an overlay of its root, in a mount
// namespace of the test's own): the folder is there at once, the server's user's, and the
// guide's step seeds it as that user. The guide's next steps follow as written: the
// certificate, the configuration's check, an SQLite backup and its restore, a database
// password file, the runbook and the man page read, and the check of the configuration by an
// upgrade's program.
TEST_F(Packages, AFreshInstallTakesTheGuidesFirstSteps) {
  if (geteuid() != 0 || !Have("unshare") || !Have("runuser")) {
    GTEST_SKIP() << "needs root, unshare and runuser to install into a copy of this machine";
  }
  const std::string work = dir_->File("fresh-install");
  fs::create_directories(work);
  lanzhou::testing::WriteFileText(
      work + "/install.sh",
      "set -e\n"
      "cd \"$1\"\n"
      "mkdir -p upper work root\n"
      "mount -t overlay overlay -o lowerdir=/,upperdir=upper,workdir=work root\n"
      "mount --rbind /dev root/dev\n"
      "mount -t proc proc root/proc\n"
      "rm -rf root/var/lib/lanzhou\n"
      "cp \"$2\" root/tmp/lanzhou-middleware.deb\n"
      "chroot root dpkg -i --force-depends /tmp/lanzhou-middleware.deb >install.log 2>&1 ||\n"
      "  { cat install.log; exit 1; }\n"
      "echo \"folder: $(chroot root stat -c '%U:%G %a' /var/lib/lanzhou)\"\n"
      "chroot root runuser -u lanzhou -- lanzhou-middleware seed --sqlite "
      "/var/lib/lanzhou/qvxf.sqlite 2>&1\n"
      // The guide's next steps, as root (`sudo` in the guide) or as the service's user.
      "cp \"$3/server.crt\" \"$3/server.key\" root/tmp/\n"
      "chroot root sh -ec 'cd /tmp\n"
      "  install -d -o root -g lanzhou -m 0750 /etc/lanzhou/tls\n"
      "  install -o root -g lanzhou -m 0644 server.crt /etc/lanzhou/tls/server.crt\n"
      "  install -o root -g lanzhou -m 0640 server.key /etc/lanzhou/tls/server.key\n"
      "  runuser -u lanzhou -- lanzhou-middleware --check-config "
      "/etc/lanzhou/lanzhou-middleware.toml && echo OK\n"
      "  mkdir -p /var/backups\n"
      "  sqlite3 /var/lib/lanzhou/qvxf.sqlite \".backup /var/backups/qvxf-$(date +%F).sqlite\"\n"
      "  echo \"integrity: $(sqlite3 /var/backups/qvxf-$(date +%F).sqlite \"PRAGMA "
      "integrity_check\")\"\n"
      "  install -o lanzhou -g lanzhou -m 0640 /var/backups/qvxf-$(date +%F).sqlite "
      "/var/lib/lanzhou/qvxf.sqlite.new\n"
      "  mv /var/lib/lanzhou/qvxf.sqlite.new /var/lib/lanzhou/qvxf.sqlite\n"
      "  echo \"restored: $(stat -c \"%U:%G %a\" /var/lib/lanzhou/qvxf.sqlite)\"\n"
      // The database's password file, typed in (here piped) as the guide says.
      "  printf s3cret | install -o lanzhou -g lanzhou -m 0600 /dev/stdin "
      "/etc/lanzhou/db-password\n"
      "  echo \"password file: $(stat -c \"%U:%G %a\" /etc/lanzhou/db-password) "
      "$(cat /etc/lanzhou/db-password)\"\n"
      // The runbook and the man page, read as the guide says (not on a terminal, less and
      // man write the text as it is).
      "  zless /usr/share/doc/lanzhou-middleware/operations.md.gz | head -n 1\n"
      "  man lanzhou-middleware | grep -E \"^(NAME|EXIT STATUS)\"\n"
      // The installed alerting rules, as the guide checks them (Debian's prometheus package).
      "  if command -v promtool >/dev/null; then\n"
      "    promtool check rules "
      "/usr/share/lanzhou-middleware/prometheus/lanzhou-middleware.rules.yml\n"
      "  fi\n"
      "  dpkg-deb -x /tmp/lanzhou-middleware.deb /tmp/new\n"
      "  runuser -u lanzhou -- /tmp/new/usr/bin/lanzhou-middleware --check-config "
      "/etc/lanzhou/lanzhou-middleware.toml && echo \"new: OK\"' 2>&1\n");
  const ShellResult probe = RunShellCapture("unshare -m true");
  if (probe.status != 0) GTEST_SKIP() << "no mount namespace here: " << probe.output;
  const ShellResult run =
      RunShellCapture("unshare -m --propagation private sh '" + work + "/install.sh' '" + work +
                      "' '" + Deb("lanzhou-middleware") + "' '" + lanzhou::testing::PkiDir() + "'");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("folder: lanzhou:lanzhou 750\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("seeded /var/lib/lanzhou/qvxf.sqlite"), std::string::npos)
      << run.output;
  // The certificate in place, the installed configuration checks; a backup, its check and a
  // restore; the next version's program checks the running configuration.
  for (const char* line : {"\nOK\n", "\nintegrity: ok\n", "\nrestored: lanzhou:lanzhou 640\n",
                           "\npassword file: lanzhou:lanzhou 600 s3cret\n",
                           "\n# Running lanzhou-middleware: the operator's runbook\n", "\nNAME\n",
                           "\nEXIT STATUS\n", "\nnew: OK\n"}) {
    EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;
  }
  if (Have("promtool")) {
    EXPECT_NE(run.output.find("SUCCESS: 9 rules found"), std::string::npos) << run.output;
  }
}

// Warnings count as much as errors: lintian once warned that the client's package ran ldconfig
// for its private library, which the linker's cache never holds.
TEST_F(Packages, LintianReportsNoErrorsOrWarnings) {
  if (!Have("lintian")) GTEST_SKIP() << "lintian is missing";
  const ShellResult lintian = RunShellCapture("lintian --no-cfg '" + Deb("lanzhou-query") + "' '" +
                                              Deb("lanzhou-middleware") + "'");
  EXPECT_EQ(("\n" + lintian.output).find("\nE: "), std::string::npos) << lintian.output;
  EXPECT_EQ(("\n" + lintian.output).find("\nW: "), std::string::npos) << lintian.output;
  EXPECT_NE(lintian.status, 2) << lintian.output;  // lintian itself failed
}

// gzip -9n: the magic, deflate, no file name and no time stored, maximum compression.
bool GzipNineN(const std::string& path) {
  const std::string head = ReadFileText(path).substr(0, 10);
  return head.size() == 10 && head.compare(0, 3, "\x1f\x8b\x08") == 0 && (head[3] & 0x08) == 0 &&
         head.compare(4, 4, std::string(4, '\0')) == 0 && head[8] == 2;
}

// As Debian's policy asks: everything in /usr/share/doc/<package>/ but the copyright file and
// the examples, and every man page, compressed with gzip -9n. The runbook once shipped as
// plain text.
TEST_F(Packages, DocumentationAndManPagesAreCompressedWithGzipNineN) {
  for (const char* name : {"lanzhou-query", "lanzhou-middleware"}) {
    const fs::path doc = fs::path(Root(name)) / "usr/share/doc" / name;
    const fs::path man = fs::path(Root(name)) / "usr/share/man";
    int seen = 0;
    for (const fs::path& top : {doc, man}) {
      for (const auto& entry : fs::recursive_directory_iterator(top)) {
        const std::string relative = entry.path().lexically_relative(top).string();
        if (!entry.is_regular_file() || relative == "copyright" ||
            relative.starts_with("examples/")) {
          continue;
        }
        SCOPED_TRACE(entry.path().string());
        ++seen;
        EXPECT_TRUE(relative.ends_with(".gz"));
        EXPECT_TRUE(GzipNineN(entry.path().string()));
      }
    }
    EXPECT_GE(seen, 2) << name;  // a changelog and a man page at least
  }
}

// The man page has the sections an operator looks for; the guide names every template the
// package ships, where it ships it.
TEST_F(Packages, TheManPageAndTheGuideSayWhatTheOperatorNeeds) {
  const std::string root = Root("lanzhou-middleware");
  const ShellResult man =
      RunShellCapture("gzip -dc '" + root + "/usr/share/man/man1/lanzhou-middleware.1.gz'");
  ASSERT_EQ(man.status, 0) << man.output;
  for (const char* section : {"EXIT STATUS", "ENVIRONMENT", "FILES", "EXAMPLES", "SIGNALS"}) {
    EXPECT_TRUE(
        std::regex_search(man.output, std::regex("\n\\.SH \"?" + std::string(section) + "\"?\n")))
        << section;
  }
  const std::string examples = "usr/share/doc/lanzhou-middleware/examples";
  const ShellResult guide =
      RunShellCapture("gzip -dc '" + root + "/usr/share/doc/lanzhou-middleware/operations.md.gz'");
  ASSERT_EQ(guide.status, 0) << guide.output;
  int shipped = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root + "/" + examples)) {
    if (!entry.is_regular_file()) continue;
    ++shipped;
    const std::string path =
        "/" + examples + "/" + entry.path().lexically_relative(root + "/" + examples).string();
    EXPECT_NE(guide.output.find(path), std::string::npos) << path << " is not in the guide";
  }
  EXPECT_EQ(shipped, 4);
}

// The binaries carry Debian's hardening (dpkg-buildflags): position-independent programs,
// RELRO with immediate binding, the stack protector and, in optimised builds, checked libc
// calls; what lintian and a checksec-style reading of the ELF headers look for.
TEST_F(Packages, TheBinariesCarryDebiansHardening) {
  if (!LANZHOU_PACKAGES_HARDENED) {
    GTEST_SKIP() << "the packages of a sanitizer's build are not hardened";
  }
  const struct {
    const char* package;
    const char* path;
    bool program;
  } binaries[] = {
      {"lanzhou-query", "usr/bin/lanzhou-query", true},
      {"lanzhou-query", "usr/lib/lanzhou-query/libCLIENT.so", false},
      {"lanzhou-middleware", "usr/bin/lanzhou-middleware", true},
  };
  const std::regex bind_now(R"(\(BIND_NOW\)|\(FLAGS\).*\bBIND_NOW\b|\(FLAGS_1\).*\bNOW\b)");
  const std::regex pie(R"(\(FLAGS_1\).*\bPIE\b)");
  const std::regex fortified(R"(\b__(?!stack_)\w+_chk\b)");
  for (const auto& b : binaries) {
    SCOPED_TRACE(b.path);
    const std::string file = "'" + Root(b.package) + "/" + b.path + "'";
    const std::string header = RunShellCapture("readelf -hW " + file).output;
    const std::string dynamic = RunShellCapture("readelf -dW " + file).output;
    const std::string segments = RunShellCapture("readelf -lW " + file).output;
    const std::string symbols = RunShellCapture("readelf --dyn-syms -W " + file).output;
    EXPECT_NE(header.find("DYN ("), std::string::npos) << header;
    if (b.program) {
      EXPECT_TRUE(std::regex_search(dynamic, pie)) << dynamic;
      // The library calls no libc function that has a checked variant; lintian, below, would
      // name one called unchecked. A build without optimisation has none (_FORTIFY_SOURCE).
      if (LANZHOU_PACKAGES_FORTIFIED) {
        EXPECT_TRUE(std::regex_search(symbols, fortified));
      }
    }
    EXPECT_NE(segments.find("GNU_RELRO"), std::string::npos) << segments;
    EXPECT_TRUE(std::regex_search(dynamic, bind_now)) << dynamic;
    EXPECT_NE(symbols.find("__stack_chk_fail"), std::string::npos);
  }
  if (!Have("lintian")) GTEST_SKIP() << "lintian is missing";
  const std::string tags = std::string("hardening-no-relro,hardening-no-bindnow,hardening-no-pie") +
                           (LANZHOU_PACKAGES_FORTIFIED ? ",hardening-no-fortify-functions" : "");
  const ShellResult lintian =
      RunShellCapture("lintian --no-cfg -I --tags " + tags + " '" + Deb("lanzhou-query") + "' '" +
                      Deb("lanzhou-middleware") + "'");
  EXPECT_EQ(lintian.output.find("hardening-no-"), std::string::npos) << lintian.output;
  EXPECT_NE(lintian.status, 2) << lintian.output;
}

TEST_F(Packages, TheDesktopEntryAndAppStreamMetadataValidate) {
  const std::string share = Root("lanzhou-query") + "/usr/share";
  if (Have("desktop-file-validate")) {
    const ShellResult desktop =
        RunShellCapture("desktop-file-validate '" + share + "/applications/lanzhou-query.desktop'");
    EXPECT_EQ(desktop.status, 0) << desktop.output;
  }
  if (!Have("appstreamcli")) GTEST_SKIP() << "appstreamcli (package appstream) is missing";
  std::string metainfo;
  for (const auto& entry : fs::directory_iterator(share + "/metainfo")) {
    metainfo = entry.path().string();
  }
  ASSERT_NE(metainfo, "");
  // --no-net: the validator would otherwise try the addresses it finds.
  const ShellResult appstream =
      RunShellCapture("appstreamcli validate --no-net '" + metainfo + "'");
  EXPECT_EQ(appstream.status, 0) << appstream.output;
}

// Waits until the holder of the program's instance lock is `program` and answers: the
// binding has resolved every export and the window is up. False once the program has ended.
bool WaitUntilServing(ChildProcess& program, std::chrono::seconds timeout = 90s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline && program.Running()) {
    pid_t holder = 0;
    if (lanzhou::os::AskInstance(kGuardName, 'I', 5000ms, &holder) && holder == program.pid()) {
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// An installed program once stopped at start with the box saying libCLIENT.so could not be
// loaded: the library was not installed, and nothing led the program to its folder.
TEST_F(Packages, TheInstalledProgramFindsItsLibraryAndShowsItsWindow) {
  {
    lanzhou::os::InstanceLock::Outcome outcome;
    if (!lanzhou::os::InstanceLock::Acquire(kGuardName, &outcome)) {
      GTEST_SKIP() << "an instance of the program is running for this user";
    }
  }
  TempDir prefix("lz-client-install");
  const ShellResult install =
      RunShellCapture("'" LANZHOU_CMAKE_COMMAND "' --install '" + BinaryDir() +
                      "' --component client --prefix '" + prefix.path().string() + "'");
  ASSERT_EQ(install.status, 0) << install.output;
  const struct {
    const char* layout;
    std::string root;  // holds bin/lanzhou-query
  } layouts[] = {
      {"package unpacked", Root("lanzhou-query") + "/usr"},
      {"cmake --install", prefix.path()},
  };
  for (const auto& l : layouts) {
    SCOPED_TRACE(l.layout);
    // Nothing of the build folder may help: the program runs from elsewhere, with no
    // library search path of the build.
    TempDir work("lz-installed-run");
    ChildProcess program;
    ASSERT_TRUE(program.Spawn(
        {"/usr/bin/env", "-u", "LD_LIBRARY_PATH", "-C", work.path(), l.root + "/bin/lanzhou-query"},
        work.File("program.log"), {{"QT_QPA_PLATFORM", "offscreen"}}));
    EXPECT_TRUE(WaitUntilServing(program)) << ReadFileText(work.File("program.log"));
    EXPECT_EQ(ReadFileText(work.File("program.log")).find("libCLIENT.so"), std::string::npos)
        << ReadFileText(work.File("program.log"));
    program.Signal(SIGTERM);
    program.Wait(30000);

    // The CA bundle the installed program reads: the compiled path taken from its folder.
    const std::string ca = lanzhou::CompiledDeployment().ca_bundle;
    if (!ca.empty()) {
      const std::string relative = fs::path(ca).lexically_relative(BinDir()).string();
      EXPECT_EQ(ReadFileText(lanzhou::ProgramRelativePath(relative, l.root + "/bin")),
                ReadFileText(ca));
    }
  }
}

// The installed program against the local deployment: a query over HTTPS and the
// middleware's TLS, trusting the CA bundle it was installed with. The end-to-end test does
// the driving; it skips where it cannot make a private network or drive a window.
TEST_F(Packages, TheInstalledProgramQueriesOverTlsWithItsOwnCaBundle) {
  const ShellResult run = RunShellCapture(
      "LANZHOU_PROGRAM='" + Root("lanzhou-query") + "/usr/bin/lanzhou-query' '" + BinDir() +
      "/deployment_test' --gtest_filter='ProgramTest.AQueryWritesTheWorkbook*'");
  if (run.output.find("[  SKIPPED ]") != std::string::npos) {
    GTEST_SKIP() << "the end-to-end test cannot run here:\n" << run.output;
  }
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

}  // namespace
