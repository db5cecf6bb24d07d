#pragma once
// Listening sockets passed by the service manager (socket activation: LISTEN_FDS, LISTEN_PID
// and LISTEN_FDNAMES, as sd_listen_fds_with_names reads them). The manager keeps them open
// across a restart, so connections made while no process serves wait in the kernel's backlog
// instead of being refused.
//
// Each socket's name (FileDescriptorName= in the .socket unit) says what it serves: "public"
// the platform's port (instead of Listen), "admin" the admin listener (instead of AdminListen).
// A single socket without a name serves the public port. Any other socket is closed, with one
// log line. Without LISTEN_FDS both are -1 and nothing changes.
#include <string>
#include <vector>

namespace frame {

struct PassedSockets {
  int publicFd = -1;  // -1: open Listen
  int adminFd = -1;   // -1: open AdminListen
};

// Reads what the service manager passed, once, and clears the variables so that no child
// process takes them for its own. Not thread-safe: call it once at start-up.
PassedSockets takePassedSockets();

// The pure choice behind takePassedSockets: `names[i]` is the name of descriptor `first + i`
// ("unknown" or empty when the manager gave none). `ignored` gets the descriptors that serve
// nothing.
PassedSockets chooseSockets(int first, const std::vector<std::string>& names,
                            std::vector<int>& ignored);

}  // namespace frame
