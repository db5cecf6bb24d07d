#pragma once
// What the envelope and the passive replies need of the account, read and derived once at
// start-up by whoever reads the configuration, and handed to every call that uses it.
#include <array>
#include <cstdint>
#include <string>

namespace message {

using AESKey = std::array<std::uint8_t, 32>;

struct Account {
  std::string appId;            // the application id inside every envelope
  AESKey aesKey{};              // the envelope key, derived from the EncodingAESKey setting
  std::string token;            // signs the replies (and the callback URLs)
  std::string publicAccountID;  // the sender of every reply
};

}  // namespace message
