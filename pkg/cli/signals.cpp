#include "pkg/cli/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "pkg/cli/inspect_command.h"

namespace cli {
namespace {

// The stopping signal, once one came.
std::atomic<int> stop_signal{0};
// Notified once stop_signal is set: --watch waits on it between runs. Never
// destroyed, since the signal thread may still notify it while the process
// exits.
std::mutex stop_mu;
std::condition_variable& stopCV() {
  static std::condition_variable* const cv = new std::condition_variable;
  return *cv;
}
// The run's exit convention: under the plugin's a run ended by a signal
// is UNKNOWN, said on standard output. Set before the signal thread starts
// and only read afterwards.
ExitConvention signal_convention;

// Writes `text` to `fd` as far as it goes: the process is ending.
void writeAll(int fd, std::string_view text) {
  [[maybe_unused]] const ssize_t n = ::write(fd, text.data(), text.size());
}
// The exporter (--listen) ends by SIGTERM or SIGHUP with status 0, as by
// SIGINT.
std::atomic<bool> serving_exporter{false};

[[noreturn]] void exitOnSignal(int sig) {
  pendingSave().Abandon(kStopGrace);
  if (serving_exporter.load()) _exit(kExitOK);
  if (signal_convention.plugin) {
    writeAll(STDOUT_FILENO, ExitConvention::Line(fmt::format("stopped by signal {}", sig)));
  }
  _exit(signal_convention.Status(128 + sig));
}

// The run's processes as the signal path sees them: the one pointer to
// them outside their owner. Used only under `processes_mu`, so the set is
// never destroyed while a stop uses it.
std::mutex processes_mu;
const platform::ProcessSet* signal_processes = nullptr;

// Whether the checks are running, for the signal path: a SIGINT then
// claims their end (kJudgingInterrupted) and ends the run at once, without
// the report, instead of stopping calls that are over and waiting for
// checks that may take long. The judging thread, finding its end claimed,
// waits for the process to end.
constexpr int kNotJudging = 0;
constexpr int kJudging = 1;
constexpr int kJudgingInterrupted = 2;
std::atomic<int> judging{kNotJudging};

[[noreturn]] void endWhileJudging() {
  {
    std::lock_guard lock(processes_mu);
    if (signal_processes != nullptr) signal_processes->Close();
  }
  writeAll(STDERR_FILENO, "Interrupted while judging\n");
  if (signal_convention.plugin) writeAll(STDOUT_FILENO, ExitConvention::Line("interrupted"));
  _exit(signal_convention.Status(kExitInterrupted));
}

}  // namespace

history::PendingWrite& pendingSave() {
  static history::PendingWrite* const pending =
      new history::PendingWrite;  // never destroyed, as stopCV
  return *pending;
}

void stopOnSignals(const platform::ProcessSet* processes, const ExitConvention& convention) {
  signal_convention = convention;
  {
    std::lock_guard lock(processes_mu);
    signal_processes = processes;
  }
  sigset_t stops;
  sigemptyset(&stops);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, sig);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  try {
    std::thread([stops] {
      int sig = 0;
      if (sigwait(&stops, &sig) != 0) return;
      if (int expected = kJudging;
          sig == SIGINT && judging.compare_exchange_strong(expected, kJudgingInterrupted)) {
        endWhileJudging();
      }
      stop_signal.store(sig);
      {
        // Taken once the value is set, so a waiter that saw none is
        // already waiting and gets the notification.
        std::lock_guard lock(stop_mu);
      }
      stopCV().notify_all();
      auto stop = [sig] {
        std::lock_guard lock(processes_mu);
        if (sig == SIGINT) {
          if (signal_processes != nullptr) signal_processes->Stop(kStopGrace);
          return;
        }
        if (signal_processes != nullptr) signal_processes->Close();
        exitOnSignal(sig);
      };
      try {
        std::thread(stop).detach();
      } catch (const std::system_error&) {
        stop();  // no thread for it: no second-signal shortcut either
      }
      int again = 0;
      if (sigwait(&stops, &again) == 0) exitOnSignal(again);
    }).detach();
  } catch (const std::system_error&) {
    pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
  }
}

void endProcesses(std::unique_ptr<platform::ProcessSet>& processes) {
  std::lock_guard lock(processes_mu);
  signal_processes = nullptr;
  processes.reset();  // stops what is left and ends the helpers
}

int stopSignal() { return stop_signal.load(); }

bool waitForStop(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(stop_mu);
  return stopCV().wait_until(lock, until, [] { return stop_signal.load() != 0; });
}

void parkIfStopping() {
  while (stop_signal.load() != 0 && stop_signal.load() != SIGINT) pause();
}

void markExporting() { serving_exporter.store(true); }

bool exporting() { return serving_exporter.load(); }

JudgingScope::JudgingScope() { judging.store(kJudging); }

JudgingScope::~JudgingScope() {
  int expected = kJudging;
  if (judging.compare_exchange_strong(expected, kNotJudging)) return;
  for (;;) pause();  // a SIGINT is ending the run
}

}  // namespace cli
