#include "platform/token_store.hpp"

#include "config/config.hpp"

namespace platform {

AuthToken FileTokenStore::load() {
  // A missing or unreadable file is simply no token.
  return readTokenFromFile(config::APIConfig.AuthTokenSaveTo).token;
}

std::string FileTokenStore::save(const AuthToken& t) {
  const std::string& path = config::APIConfig.AuthTokenSaveTo;
  if (std::error_code ec = writeTokenToFile(encodeAuthToken(t), path)) {
    return path + ": " + ec.message();
  }
  return {};
}

TokenStore& tokenStore() {
  static FileTokenStore file;
  return file;
}

}  // namespace platform
