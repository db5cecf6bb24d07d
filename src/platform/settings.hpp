// What the platform client needs of the deployment: handed in by main once at start-up, before
// any platform call, and read by the platform functions afterwards (never changed while they
// run). Tests set it in their set-up.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

struct Settings {
  std::string apiBase = "https://api.weixin.qq.com";  // origin of the platform's HTTP API
  std::string appid;                                  // the account's application id
  std::string appSecret;                              // its secret: never logged
  std::string tokenSource = "token";                  // "token" or "stable" (see renewAuthToken)
  std::string tokenFile;                              // where the access token is kept
  // Bytes of a download past which it is abandoned (its partial file removed); 0: no bound.
  std::uint64_t maxDownloadBytes = 104857600;
};

void configure(const Settings& s);
const Settings& settings();

}  // namespace platform
