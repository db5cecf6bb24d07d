#include "account.hpp"

#include "base/files.hpp"
#include "base/json.hpp"
#include "config/config.hpp"

namespace wxsim {

Failure loadAccount(const std::string& path) {
  auto problem = [&](const std::string& text) {
    return Failure{kConfigProblem, "account file " + path + ": " + text};
  };
  std::string text;
  if (auto ec = base::readFile(path, text)) {
    return problem(ec.message() +
                   " (run wxsim in the server's working directory, or give "
                   "--config PATH)");
  }
  std::string error;
  auto value = base::parseJson(text, error);
  if (!value) return problem(error);
  if (!value->is_object()) return problem("not a JSON object");
  auto& config = config::APIConfig;
  base::JsonFields f(value->get_object(), "WechatAPIConfig");
  f.read("Token", config.Token);
  f.read("EncodingAESKey", config.EncodingAESKey);
  f.read("Appid", config.Appid);
  f.read("PublicAccountID", config.PublicAccountID);
  if (!f.error().empty()) return problem(f.error());
  if (config.Token.empty()) return problem("Token is missing or empty");
  if (config.EncodingAESKey.empty()) return problem("EncodingAESKey is missing or empty");
  if (config.Appid.empty()) return problem("Appid is missing or empty");
  return {};
}

const message::Account& account() {
  static const message::Account loaded{config::APIConfig.Appid, config::getAesEncryptKey(),
                                       config::APIConfig.Token, config::APIConfig.PublicAccountID};
  return loaded;
}

}  // namespace wxsim
