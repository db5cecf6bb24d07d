/*
 * Collects the sockets handed over at start-up, assigns them by name and closes the rest.
 * Descriptors run consecutively from SD_LISTEN_FDS_START, so adding or subtracting that start
 * converts between name index and descriptor.
 */
#include "frame/passed_sockets.hpp"

#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstdlib>

#include "base/log.hpp"

namespace frame {

PassedSockets chooseSockets(int first, const std::vector<std::string>& names,
                            std::vector<int>& ignored) {
  PassedSockets out;
  const bool single = names.size() == 1;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const int fd = first + static_cast<int>(i);
    const std::string& name = names[i];
    int* slot = nullptr;
    if (name == "public" || (single && (name.empty() || name == "unknown"))) {
      slot = &out.publicFd;
    } else if (name == "admin") {
      slot = &out.adminFd;
    }
    // The first socket of a name wins: "public", "metrics", "public" from 3 sets publicFd to 3 and
    // ignores 4 and 5.
    if (slot && *slot < 0) {
      *slot = fd;
    } else {
      ignored.push_back(fd);
    }
  }
  return out;
}

PassedSockets takePassedSockets() {
  char** rawNames = nullptr;
  // 1: the variables are removed from the environment.
  int count = sd_listen_fds_with_names(1, &rawNames);
  if (count <= 0) return {};
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    // Copied before the C string is freed, as the caller owns the strings and their array.
    names.emplace_back(rawNames && rawNames[i] ? rawNames[i] : "");
    if (rawNames) std::free(rawNames[i]);
  }
  std::free(static_cast<void*>(rawNames));
  std::vector<int> ignored;
  PassedSockets sockets = chooseSockets(SD_LISTEN_FDS_START, names, ignored);
  for (int fd : ignored) {
    base::logf("passed socket {} (name \"{}\") serves nothing here: closed", fd,
               names[static_cast<std::size_t>(fd - SD_LISTEN_FDS_START)]);
    ::close(fd);
  }
  return sockets;
}

}  // namespace frame
