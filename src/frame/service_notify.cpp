#include "frame/service_notify.hpp"

#include <systemd/sd-daemon.h>

#include <cstdint>

namespace frame {

// sd_notify's result is deliberately dropped: a manager that cannot be told is no reason to stop
// serving, and without NOTIFY_SOCKET it returns 0 without doing anything.

void notifyReady() { (void)sd_notify(0, "READY=1"); }

void notifyStopping() { (void)sd_notify(0, "STOPPING=1"); }

void notifyReloading() { (void)sd_notify(0, "RELOADING=1"); }

std::chrono::microseconds watchdogInterval() {
  static const std::chrono::microseconds interval = [] {
    std::uint64_t usec = 0;
    // > 0 only when WATCHDOG_USEC is set and WATCHDOG_PID, if given, names this process.
    if (sd_watchdog_enabled(0, &usec) <= 0) usec = 0;
    return std::chrono::microseconds(usec);
  }();
  return interval;
}

void notifyWatchdog() { (void)sd_notify(0, "WATCHDOG=1"); }

}  // namespace frame
