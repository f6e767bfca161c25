#include "platform/os/open_address.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace lanzhou {
namespace {

using std::chrono::milliseconds;

// kStillRunning means the helper outlived its grace period; every caller here treats it like
// kSucceeded.
enum class RunOutcome { kNotStarted, kSucceeded, kFailed, kStillRunning };

// Starts `argv` and waits up to `grace` for it to end.
RunOutcome RunBriefly(const std::vector<std::string>& argv, milliseconds grace) {
  std::vector<char*> args;
  // The pointers borrow `argv`'s strings, which outlive the spawn call; the trailing null ends the
  // vector as exec requires.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // The child starts with no blocked signals instead of inheriting the calling thread's mask,
  // which exec would keep.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return RunOutcome::kNotStarted;

  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child runs, so the loop polls every 20 ms until the
    // deadline: with a 3000 ms grace that is about 150 checks.
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? RunOutcome::kSucceeded
                                                           : RunOutcome::kFailed;
    }
    if (done < 0) return RunOutcome::kFailed;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(milliseconds(20));
  }
  // Still busy (a browser started in the foreground): reap it whenever it ends.
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  return RunOutcome::kStillRunning;
}

bool StartsWithIgnoringCase(const CWString& text, std::u16string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char16_t c = text[i];
    // Only ASCII capitals in `text` are folded, so `prefix` must be given in lowercase.
    if (c >= u'A' && c <= u'Z') c += u'a' - u'A';
    if (c != prefix[i]) return false;
  }
  return true;
}

void ShowInFileManager(const std::string& path) {
  // The item list is a one-element string array for gdbus; FileUri escapes the single quote, so
  // the path cannot end the quoted literal.
  const std::string items = "['" + FileUri(path) + "']";
  const RunOutcome shown =
      RunBriefly({"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1",
                  "--object-path", "/org/freedesktop/FileManager1", "--method",
                  "org.freedesktop.FileManager1.ShowItems", items, "''"},
                 milliseconds(3000));
  if (shown == RunOutcome::kSucceeded || shown == RunOutcome::kStillRunning) return;
  // On failure the containing folder is opened instead: "/home/u/a.txt" gives "/home/u", "/a.txt"
  // gives "/", and "a.txt" gives ".".
  const std::size_t slash = path.find_last_of('/');
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  RunBriefly({"xdg-open", folder}, milliseconds(3000));
}

}  // namespace

std::string FileUri(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  // Each byte is handled alone, so a multibyte UTF-8 character becomes one escape per byte.
  for (unsigned char c : path) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The high and low nibbles index kHex: a space, 0x20, becomes "%20".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace lanzhou

bool rg_DaKaiWangZhi(const CWString& target, int /*show*/) {
  using lanzhou::RunOutcome;
  using std::chrono::milliseconds;
  if (lanzhou::StartsWithIgnoringCase(target, u"browse://")) {
    lanzhou::ShowInFileManager(lanzhou::WideToUtf8(target.substr(9)));
    return true;
  }
  const std::string narrow = lanzhou::WideToUtf8(target);
  // A target that looks like an option would be read as one by the helpers.
  if (!narrow.empty() && narrow[0] == '-') return false;
  const RunOutcome opened = lanzhou::RunBriefly({"xdg-open", narrow}, milliseconds(3000));
  if (opened == RunOutcome::kSucceeded || opened == RunOutcome::kStillRunning) return true;
  // An empty target is still handed to xdg-open but never to the browsers.
  if (narrow.empty()) return false;
  for (const char* browser : {"sensible-browser", "x-www-browser", "www-browser"}) {
    // Browsers get a shorter 500 ms grace; the first that succeeds or keeps running ends the
    // search.
    const RunOutcome started = lanzhou::RunBriefly({browser, narrow}, milliseconds(500));
    if (started == RunOutcome::kSucceeded || started == RunOutcome::kStillRunning) return true;
  }
  return false;
}
