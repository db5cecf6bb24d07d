#pragma once
// The platform's retries across several instances on one Redis (store::sharedRedis()).
//
// The identity of a message (messageIdentity) is claimed in Redis with SET NX EX (the retry
// window), so the instance whose attempt comes first handles the message and the others know it
// is a retry, even when the attempts land on different instances. The handling instance stores
// the reply under the identity when it is built ("R" + reply; "D" when it went late as a
// customer-service message, so it is not delivered twice); the others poll for it.
//
// Every Redis call runs on the blocking pool; the coroutines only wait on timers and on the pool.
// Redis unreachable: every claim succeeds (the in-process cache alone decides, as without Redis).
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

namespace intake {

// True when this instance handles the message: Redis did not know the identity (now claimed for
// `window`), or Redis could not be asked. False: another instance has handled or is handling it.
boost::asio::awaitable<bool> claimSharedIdentity(const std::string& identity,
                                                 std::chrono::milliseconds window);

// The reply another instance built for `identity`, polled for at most `limit`; the empty body
// when it is not there by then, when it went as a customer-service message, or Redis is away.
boost::asio::awaitable<std::string> awaitSharedReply(const std::string& identity,
                                                     std::chrono::milliseconds limit);

// Stores the reply of `identity` (or, when `late`, that it went as a customer-service message)
// for the other instances. Never blocks: the write runs on the blocking pool.
void publishSharedReply(const std::string& identity, const std::string& reply, bool late);

}  // namespace intake
