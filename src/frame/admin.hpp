#pragma once
// The admin listener's routes, apart from the public port that faces the platform:
//   GET /metrics  the Prometheus text exposition of the process's metrics
//   GET /healthz  200 while the process serves
//   GET /readyz   200 when every readiness check passes, else 503; a JSON body lists each check
// and the helpers that count what the public routes do.
#include <string_view>

#include "frame/routes.hpp"
#include "message/in_msg.hpp"

namespace frame {

// The admin listener's route table (filled by setupAdminHandler).
Router& adminRoutes();
void setupAdminHandler();

// Records that the public listener is open (a readiness check).
void markPublicListenerOpen();

// A callback's kind as a metrics label: the message type, or for an event the event type when
// it is one of the platform's documented ones ("event" otherwise); "unknown" when the message
// did not decode. Never a value chosen freely by a sender.
std::string_view callbackKind(const message::InWechatMsg& v, bool decoded);

}  // namespace frame
