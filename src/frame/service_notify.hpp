#pragma once
// Readiness and watchdog messages to the service manager (systemd's sd_notify protocol). The
// manager passes its socket in NOTIFY_SOCKET and, when it wants a watchdog, the period in
// WATCHDOG_USEC; without them every call here does nothing, so a server started by hand behaves
// as before. All functions are safe to call from any thread and cost one datagram at most.
#include <chrono>

namespace frame {

// Tells the service manager that start-up is complete: call it once the public listener is open,
// so that units ordered after this one find the port accepting connections.
void notifyReady();

// Tells the service manager that an orderly stop has begun (STOPPING=1).
void notifyStopping();

// Tells the service manager that the settings are being read again (RELOADING=1); notifyReady()
// says when that is done.
void notifyReloading();

// The longest the service manager waits between two watchdog messages before it counts the
// process as hung; zero when it asks for none. Read from the environment once.
std::chrono::microseconds watchdogInterval();

// Tells the service manager that the process is alive (WATCHDOG=1). A network loop sends it from
// a timer at half of watchdogInterval(), so a loop that stops turning stops the messages.
void notifyWatchdog();

}  // namespace frame
