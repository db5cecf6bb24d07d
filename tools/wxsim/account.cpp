/*
 * Fills config::APIConfig from the account file and hands the message library one account built
 * from it. loadAccount must have succeeded before the first account() call, because that call
 * fixes the values for the rest of the run.
 */
#include "account.hpp"

#include "config/config.hpp"

namespace wxsim {

Failure loadAccount(const std::string& path) {
  config::AccountKeysRead read = config::readAccountKeys(path);
  if (read.error.empty()) return {};
  std::string hint = read.unreadable ? " (run wxsim in the server's working directory, or give "
                                       "--config PATH)"
                                     : "";
  return Failure{kConfigProblem, "account file " + path + ": " + read.error + hint};
}

const message::Account& account() {
  static const message::Account loaded{config::APIConfig.Appid, config::getAesEncryptKey(),
                                       config::APIConfig.Token, config::APIConfig.PublicAccountID};
  return loaded;
}

}  // namespace wxsim
