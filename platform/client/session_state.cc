#include "platform/client/session_state.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>

#include "platform/client/reopening_link.h"

namespace lanzhou::client {
namespace {

// The roots that the caller's CA bundle setting names, else the system store's. False when
// the named bundle cannot be read: a session must not fall back to other roots.
bool RootCertificates(std::string* pem) {
  const char* const bundle = std::getenv(CLIENT_CA_BUNDLE_VARIABLE);
  if (bundle == nullptr || *bundle == '\0') {
    *pem = SystemRootCertificates();
    return true;
  }
  *pem = ReadPemFile(bundle);
  return !pem->empty();
}

}  // namespace
SessionState& SessionState::Get() {
  static SessionState* const state = new SessionState();  // never freed, see the header
  return *state;
}

bool SessionState::Open(const LinkOptions& base, bool heartbeat, int heartbeat_seconds,
                        bool notifications) {
  // One Open at a time, so two callers cannot both open a session and lose one.
  MutexLock open(&open_mu_);
  Close();
  ForgetOpenFailure();
  LinkOptions options = base;
  if (!RootCertificates(&options.root_certificates)) return false;
  notifier_.SetEnabled(notifications);
  CallStatus st;
  std::shared_ptr<Link> link = ReopeningLink::Open(options, &st);
  if (!link) {
    ReportOpenFailure(st.code);
    return false;
  }
  std::unique_ptr<Heartbeat> beat;
  if (heartbeat) {
    beat = std::make_unique<Heartbeat>(link, heartbeat_seconds, options.connect_timeout_ms,
                                       &notifier_);
  }
  {
    MutexLock lock(&mu_);
    link_ = link;
    last_ = link;
    heartbeat_ = std::move(beat);
  }
  notifier_.Post(Notice(5, 1, 0));
  return true;
}

void SessionState::Close() {
  std::shared_ptr<Link> link;
  std::unique_ptr<Heartbeat> beat;
  {
    MutexLock lock(&mu_);
    link = std::move(link_);
    beat = std::move(heartbeat_);
  }
  if (!link) return;
  link->Close(std::min(link->options().connect_timeout_ms, int{CLIENT_MAX_CLOSE_TIMEOUT_MS}));
  beat.reset();  // its call in flight was cancelled by Close
  notifier_.Post(Notice(5, 0, 0));
}

std::shared_ptr<Link> SessionState::Session() {
  MutexLock lock(&mu_);
  return link_;
}

std::shared_ptr<Link> SessionState::Latest() {
  MutexLock lock(&mu_);
  return link_ ? link_ : last_;
}

void SessionState::SetReceivers(const CLIENT_RECEIVER receivers[7]) {
  notifier_.SetReceivers(receivers);
  MutexLock lock(&mu_);
  if (open_failure_) notifier_.Post(*std::exchange(open_failure_, std::nullopt));
}

void SessionState::ClearReceivers() {
  notifier_.ClearReceivers();
  ForgetOpenFailure();
}

// A session that the server refused, or that could not be opened, is reported on receiver
// 5 as {0, the gRPC status code}. The program registers its receivers only after cshzjj
// returns, so with none registered the notice waits for gjzjj.
void SessionState::ReportOpenFailure(int code) {
  const Event failure = Notice(5, 0, code);
  // Under mu_, so that a gjzjj on another thread either sees the notice waiting or comes
  // after it was posted.
  MutexLock lock(&mu_);
  if (!notifier_.Post(failure)) open_failure_ = failure;
}

void SessionState::ForgetOpenFailure() {
  MutexLock lock(&mu_);
  open_failure_.reset();
}

}  // namespace lanzhou::client
