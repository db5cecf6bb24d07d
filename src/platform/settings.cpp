/*
 * Holds the process's one Settings object: configure overwrites it, settings returns a reference.
 */
#include "platform/settings.hpp"

namespace platform {
namespace {

Settings& current() {
  static Settings s;
  return s;
}

}  // namespace

void configure(const Settings& s) { current() = s; }

const Settings& settings() { return current(); }

}  // namespace platform
