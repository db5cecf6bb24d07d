#pragma once
// The account the fuzz target decrypts with; the seed corpus is encrypted for the same one.
#include "frame/config.hpp"

namespace message::fuzz {

inline void configureAccount() {
  frame::APIConfig.EncodingAESKey = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG";
  frame::APIConfig.Appid = "wxb11529c136998cb6";
  frame::APIConfig.Token = "fuzztoken";
}

}  // namespace message::fuzz
