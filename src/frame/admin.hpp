#pragma once
// The admin listener, apart from the public port that faces the platform:
//   GET /metrics  the Prometheus text exposition of the process's metrics
//   GET /healthz  200 while the process serves
//   GET /readyz   200 when every readiness check passes, else 503; a JSON body lists each check
#include <string>

#include "metrics/metrics.hpp"

namespace frame {

// Fills the admin routes and opens their listener at `listen` (nothing when empty), served by the
// loops once the public server runs them, its /metrics serving `registry` (which gets the sources
// of its scrape-time gauges here). When it cannot be opened, one log line says why and the server
// goes on without it. A socket passed by the service manager (`passedFd` >= 0) is served instead
// of opening `listen`. Call it after the session manager has started.
void openAdminListener(const std::string& listen, metrics::Registry& registry, int passedFd = -1);

// Records that the public listener is open (a readiness check).
void markPublicListenerOpen();

}  // namespace frame
