#include "app/signals.h"

#include <csignal>

#include "base/log.h"

namespace strandel::app {

namespace {
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

SignalTask::SignalTask(base::OneShot& stop) : stop_(stop) {
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A parent may have started us with these signals ignored (background
  // jobs of a shell script ignore SIGINT); an ignored signal is dropped
  // before sigwait can take it.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  thread_ = std::thread([this] { Loop(); });
}

SignalTask::~SignalTask() {
  // The task may still be waiting when the process ends without a signal
  // (the runs finished on their own); a signal aimed at its thread alone
  // wakes it without being taken for a shutdown request.
  quitting_.store(true);
  if (thread_.joinable()) {
    // NOLINTNEXTLINE(bugprone-bad-signal-to-kill-thread,cert-pos44-c): wakes sigwait only
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }
}

void SignalTask::Loop() {
  const sigset_t set = StopSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  if (quitting_.load()) return;
  base::Log().Print("Shutdown signal received");
  stop_.Fire();
}

}  // namespace strandel::app
