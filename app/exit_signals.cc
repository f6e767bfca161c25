#include "app/exit_signals.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QWidget>

#include "runtime/ui/form.h"

namespace lanzhou::app {
namespace {

constexpr int kExitSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The handler's only work is one byte into this pipe, which the UI thread reads; it stays
// open for the life of the process.
int signal_pipe[2] = {-1, -1};

void OnExitSignal(int) {
  const int saved = errno;
  const char request = 1;
  // A full pipe holds a request already.
  (void)!::write(signal_pipe[1], &request, 1);
  errno = saved;
}

}  // namespace

ExitSignals::ExitSignals(rg_form& window) {
  if (signal_pipe[0] < 0 && ::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  notifier_ = std::make_unique<QSocketNotifier>(signal_pipe[0], QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [&window] {
    char requests[64];
    while (::read(signal_pipe[0], requests, sizeof requests) > 0) {
    }
    // A box shown over the window would hold the close back until someone answers it.
    if (QWidget* box = QApplication::activeModalWidget()) box->close();
    window.Close();
  });
  for (const int number : kExitSignals) {
    struct sigaction before {};
    if (::sigaction(number, nullptr, &before) != 0 || before.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = &OnExitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(number, &action, nullptr) == 0) handled_.push_back(number);
  }
}

ExitSignals::~ExitSignals() {
  for (const int number : handled_) ::signal(number, SIG_DFL);
}

}  // namespace lanzhou::app
