#pragma once
// The platform's retries across several instances on one Redis (store::sharedAsyncRedis()).
//
// The identity of a message (messageIdentity) is claimed in Redis, so that the instance whose
// attempt comes first handles the message and the others know it is a retry, even when the
// attempts land on different instances. The claim is a lease: it lives `kLeaseLife` and the
// claiming instance renews it every `kRenewEvery` while it handles the message, so a claim dies
// with its owner. The handling instance stores the reply under the identity when it is built
// ("R" + reply, kept for the retry window; "D" when it went late as a customer-service message,
// so it is not delivered twice); the others poll for it. A retry that finds neither a reply nor
// a live claim (its owner died before storing the reply) takes the claim over and has the
// message handled here.
//
// Every Redis call is a command of the loop's own connection; nothing here blocks. Redis
// unreachable: every claim succeeds (the in-process cache alone decides, as without Redis).
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

namespace intake {

inline constexpr std::chrono::milliseconds kLeaseLife{3000};
inline constexpr std::chrono::milliseconds kRenewEvery{1000};

// This instance's claim of one identity, renewed until its reply is published. Lives on the loop
// that made it.
class SharedLease;

// From a coroutine on a loop. A lease when this instance handles the message: Redis did not know
// the identity (now claimed), or Redis could not be asked. nullptr: another instance has handled
// or is handling it.
boost::asio::awaitable<std::shared_ptr<SharedLease>> claimSharedIdentity(
    const std::string& identity, std::chrono::milliseconds window);

struct SharedOutcome {
  std::string reply;                   // the other instance's reply, or the empty body
  std::shared_ptr<SharedLease> taken;  // set when the claim was taken over: handle it here
};

// The reply another instance built for `identity`, polled for at most `limit`; the empty body
// when it is not there by then, when it went as a customer-service message, or Redis is away.
// When the claim lapses first, takes it over (logged) and returns the new lease instead.
boost::asio::awaitable<SharedOutcome> awaitSharedReply(const std::string& identity,
                                                       std::chrono::milliseconds limit,
                                                       std::chrono::milliseconds window);

// Ends the lease and stores the reply (or, when `late`, that it went as a customer-service
// message) for the other instances. Never waits; call it on the lease's loop.
void publishSharedReply(const std::shared_ptr<SharedLease>& lease, const std::string& reply,
                        bool late);

}  // namespace intake
