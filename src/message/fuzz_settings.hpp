#pragma once
// The account the fuzz target decrypts with; the seed corpus is encrypted for the same one.
#include "config/config.hpp"

namespace message::fuzz {

inline void configureAccount() {
  config::APIConfig.EncodingAESKey = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG";
  config::APIConfig.Appid = "wxb11529c136998cb6";
  config::APIConfig.Token = "fuzztoken";
}

}  // namespace message::fuzz
