// Threads that never take a signal: SIGINT and SIGTERM stay with the thread
// that waits for them (the monitor's signalfd), whatever mask it has yet.
#pragma once

#include <signal.h>

#include <thread>
#include <utility>

namespace adcmon::web {

// The new thread inherits a full mask, and so does every thread it starts.
template <typename... Args>
std::jthread quiet_thread(Args&&... args) {
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  std::jthread thread(std::forward<Args>(args)...);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return thread;
}

}  // namespace adcmon::web
