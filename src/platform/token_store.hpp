// Where the access token is kept between requests for it, so that later requests, and other
// processes of the same account, find it. The token file (APIConfig.AuthTokenSaveTo) is the one
// store today; a shared store (Redis, say) implements the same two calls and is returned by
// tokenStore() when configured.
#pragma once

#include <string>

#include "platform/access_token.hpp"

namespace platform {

class TokenStore {
 public:
  virtual ~TokenStore() = default;
  // The stored record; the empty record (which has expired) when nothing usable is stored.
  virtual AuthToken load() = 0;
  // Stores `t` in place of the stored record. Returns why it could not be stored, "" when it was.
  virtual std::string save(const AuthToken& t) = 0;
};

// The token file at APIConfig.AuthTokenSaveTo, in the format of encodeAuthToken: read afresh at
// every load (readTokenFromFile), replaced atomically at every save (writeTokenToFile). Keeps
// no state; safe from any thread.
class FileTokenStore final : public TokenStore {
 public:
  AuthToken load() override;
  std::string save(const AuthToken& t) override;
};

// The store of this process. Safe from any thread.
TokenStore& tokenStore();

}  // namespace platform
