#pragma once
// The account the fuzz target decrypts with; the seed corpus is encrypted for the same one.
#include "config/config.hpp"
#include "message/account.hpp"

namespace message::fuzz {

// The account, its key derived as start-up derives it.
inline Account account() {
  config::APIConfig.EncodingAESKey = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG";
  return Account{"wxb11529c136998cb6", config::getAesEncryptKey(), "fuzztoken", "gh_1"};
}

}  // namespace message::fuzz
