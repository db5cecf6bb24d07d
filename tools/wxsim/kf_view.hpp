#pragma once
// What the follower sees beside the passive reply: the customer-service messages the mock
// platform received for the follower during one exchange, read from the mock's record
// (GET /_mock/kf_sent). Without a reachable mock nothing is shown.
#include <optional>
#include <string>
#include <vector>

namespace wxsim {

// The mock origin to ask: `given` ("none" turns it off), else the PlatformAPIBase of the
// deploy_config.json in the directory of `configPath` when it is a plain loopback origin.
std::optional<std::string> mockOrigin(const std::optional<std::string>& given,
                                      const std::string& configPath);

// The bodies the mock holds for `openID`, in order; none when the mock cannot be asked.
std::optional<std::vector<std::string>> kfSent(const std::string& origin,
                                               const std::string& openID);

// One message body for a person: "text: ...", "news: <title> <url>", ...
std::string describeKfMessage(const std::string& body);

// The lines shown after the reply: every message of the exchange, in the order the mock got
// them (a hand-over's notice comes before the reply, a "reply all"'s messages after it).
std::string describeKfMessages(const std::vector<std::string>& sent);

}  // namespace wxsim
