#pragma once
// wxsim's command line: every option and command is read here, and the help text is made here
// from the same tables, so the two agree.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim_message.hpp"
#include "status.hpp"

namespace wxsim {

inline constexpr char kDefaultOpenID[] = "owxsim_fake_openid_000000000";
inline constexpr char kDefaultURL[] = "http://127.0.0.1:65500/api";

struct Options {
  std::string command;         // "help", "handshake" or a kind's command
  const Kind* kind = nullptr;  // for message and event commands
  std::string eventName;
  std::string configPath = "server_config.json";
  std::string url = kDefaultURL;
  long timeoutMs = 30000;
  bool verbose = false;
  bool asPlatform = false;  // plays the platform's retries (5 s per attempt, three attempts)
  std::string from = kDefaultOpenID;
  std::optional<std::string> to;  // default: PublicAccountID
  // The mock platform whose customer-service messages are shown; "none": none. Default: the
  // PlatformAPIBase of deploy_config.json beside the account file, when it is a loopback origin.
  std::optional<std::string> mock;
  std::string msgId;                                                    // empty: see MessageInput
  std::map<std::string, std::vector<std::string>, std::less<>> values;  // the kind's options
};

// Reads argv[1..]. A usage error comes back as a Failure with status kUsage.
Failure parseArgs(int argc, const char* const* argv, Options& out);

// The text of "wxsim --help".
std::string helpText();

}  // namespace wxsim
