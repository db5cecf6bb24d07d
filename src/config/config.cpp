/*
 * Fills the process's settings from JSON files and checks them, giving problems back as text,
 * where an empty text means success. readConfig() and readCRMConfig() end the process when their
 * file cannot be read, while the deployment file may be absent. Members are stored first and
 * checked afterwards, so a failed read can leave values changed. The account file must be read
 * before the deployment file, because the default Redis key prefix is built from the Appid. No
 * lock is taken around the global settings.
 */
#include "config/config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <system_error>

#include "base/base64.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"

namespace config {

WechatAPIConfig APIConfig;
EspoCRMAPIConfig CRMConfig;
PathsConfig GlobalPath;
DeploySettings Deploy;

namespace {

// Beyond this the bound no longer protects the process (each thread holds a stack).
constexpr std::int64_t kMaxBlockingThreads = 4096;

// Reads `path` (configuration file `file`) into a JSON object; exits when it cannot be read,
// after a line naming the sample to start from when the file is missing. `error` gets the
// decoding problem, if any; a text that is not a JSON object yields an empty object.
boost::json::object loadObject(const std::string& path, const char* file,
                               std::string_view whatToFill, std::string& error) {
  std::string text;
  if (auto ec = base::readFile(path, text)) {
    std::string cannot = "Cannot read config from " + path;
    // Only a missing file goes on to the hint below; for one that exists but cannot be read,
    // copying a sample would not help.
    if (ec != std::errc::no_such_file_or_directory) base::logFatal(cannot);
    base::logLine(cannot, base::Priority::error);
    std::string sample(file);
    // "crm_config.json" becomes "crm_config.sample.json". `file` must contain a dot, as insert()
    // throws when rfind() finds none.
    sample.insert(sample.rfind('.'), ".sample");
    base::logFatal(fmt::format("copy config/{} to {} and fill in {}", sample, path, whatToFill));
  }
  auto value = base::parseJson(text, error);
  if (value && value->is_object()) return value->get_object();
  // Valid JSON of another kind, such as an array, gets a message here; a problem already in
  // `error` is kept.
  if (value && error.empty()) {
    error = "json: cannot unmarshal " + std::string(base::jsonKind(*value)) + " into Go value";
  }
  return {};
}

// Reads the "Redis" member: an object with Address, PasswordFile and KeyPrefix; null or absent
// leaves it off.
std::string readRedisSettings(const base::JsonFields& parent, RedisSettings& r) {
  const boost::json::value* v = parent.find("Redis");
  if (!v || v->is_null()) return {};
  if (!v->is_object()) {
    return "json: cannot unmarshal " + std::string(base::jsonKind(*v)) +
           " into Go struct field DeploySettings.Redis of type RedisSettings";
  }
  base::JsonFields f(v->get_object(), "RedisSettings");
  // Set before the checks, so after an error the flag is already true: callers must go by the
  // returned text.
  r.enabled = true;
  // The default goes in before the read, so that a KeyPrefix in the file replaces it. It needs
  // APIConfig.Appid to be filled by now; an empty one would give "wechat::".
  r.KeyPrefix = "wechat:" + APIConfig.Appid + ":";
  f.read("Address", r.Address);
  f.read("PasswordFile", r.PasswordFile);
  f.read("KeyPrefix", r.KeyPrefix);
  if (!f.error().empty()) return f.error();
  // Splitting at the last colon lets the host contain colons itself. "host", ":6379" and "host:"
  // are all refused; whether the port is a number is not checked.
  auto colon = r.Address.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == r.Address.size()) {
    return "Redis.Address must be \"host:port\", not \"" + r.Address + "\"";
  }
  if (!r.PasswordFile.empty()) {
    // The content is a secret: an error names the file only.
    if (auto ec = base::readFile(r.PasswordFile, r.password)) {
      return "Redis.PasswordFile " + r.PasswordFile + ": " + ec.message();
    }
    // A line end at the end of the file would otherwise count as part of the password. Blanks are
    // kept, since they may belong to it.
    while (!r.password.empty() && (r.password.back() == '\n' || r.password.back() == '\r')) {
      r.password.pop_back();
    }
  }
  return {};
}

}  // namespace

// An empty `dir` gives the bare file name, which is relative to the working directory; "conf" and
// "conf/" give the same path. The early return also keeps back() off an empty string.
std::string configPath(std::string_view dir, std::string_view file) {
  if (dir.empty()) return std::string(file);
  std::string path(dir);
  if (path.back() != '/') path += '/';
  return path + std::string(file);
}

std::string readConfig(std::string_view dir) {
  static const char* kFile = "server_config.json";
  std::string path = configPath(dir, kFile);
  base::logf("read Wechat API config from {}\r\n", path);
  std::string decodeError;
  auto object = loadObject(path, kFile, "the account's values", decodeError);
  base::JsonFields f(object, "WechatAPIConfig");
  f.read("Token", APIConfig.Token);
  f.read("EncodingAESKey", APIConfig.EncodingAESKey);
  f.read("Appid", APIConfig.Appid);
  f.read("AppSecret", APIConfig.AppSecret);
  f.read("AuthTokenSaveTo", APIConfig.AuthTokenSaveTo);
  f.read("PublicAccountID", APIConfig.PublicAccountID);
  // A problem with the text as a whole takes precedence over one with a single member.
  if (decodeError.empty()) decodeError = f.error();
  // Empty required values are reported ahead of a decoding error, so `decodeError` is returned
  // only when all five are present. PublicAccountID may stay empty.
  if (APIConfig.AppSecret.empty()) return "AppSecret not available";
  if (APIConfig.Appid.empty()) return "AppId not available";
  if (APIConfig.AuthTokenSaveTo.empty()) return "where to save accesstoken is unknown";
  if (APIConfig.EncodingAESKey.empty()) return "unknown AesEncryptionKey";
  if (APIConfig.Token.empty()) return "hidden shared secret token is empty";
  return decodeError;
}

// Reads only the keys, into the same APIConfig as readConfig(). It neither reads nor demands
// AppSecret and AuthTokenSaveTo, and it returns a message where readConfig() would end the
// process.
AccountKeysRead readAccountKeys(const std::string& path) {
  std::string text;
  // Only this return sets the second field, which tells a file that cannot be read from one with
  // bad content.
  if (auto ec = base::readFile(path, text)) return {ec.message(), true};
  std::string error;
  auto value = base::parseJson(text, error);
  if (!value) return {error};
  if (!value->is_object()) return {"not a JSON object"};
  base::JsonFields f(value->get_object(), "WechatAPIConfig");
  f.read("Token", APIConfig.Token);
  f.read("EncodingAESKey", APIConfig.EncodingAESKey);
  f.read("Appid", APIConfig.Appid);
  f.read("PublicAccountID", APIConfig.PublicAccountID);
  if (!f.error().empty()) return {f.error()};
  if (APIConfig.Token.empty()) return {"Token is missing or empty"};
  if (APIConfig.EncodingAESKey.empty()) return {"EncodingAESKey is missing or empty"};
  if (APIConfig.Appid.empty()) return {"Appid is missing or empty"};
  return {};
}

std::string readCRMConfig(std::string_view dir) {
  static const char* kFile = "crm_config.json";
  std::string path = configPath(dir, kFile);
  base::logf("read CRM config from {}\r\n", path);
  std::string decodeError;
  auto object = loadObject(path, kFile, "the CRM's values", decodeError);
  base::JsonFields f(object, "EspoCRMAPIConfig");
  f.read("BaseURL", CRMConfig.BaseURL);
  f.read("UserName", CRMConfig.UserName);
  f.read("UserPass", CRMConfig.UserPass);
  // Same order as in readConfig(): the whole text first, then the members, and empty values ahead
  // of both.
  if (decodeError.empty()) decodeError = f.error();
  if (CRMConfig.BaseURL.empty()) return "CRM BaseURL not available not available";
  if (CRMConfig.UserName.empty()) return "CRM UserName not available not available";
  if (CRMConfig.UserPass.empty()) return "CRM UserPass not available not available";
  return decodeError;
}

// Falls back to "auto" on any problem and reports none. A text that does not parse or an unknown
// word gets its message later, from readDeployConfigInto().
std::string peekLogPriorityPrefix(std::string_view dir) {
  std::string text;
  // readFile() returns an error code, so true means that the read failed.
  if (base::readFile(configPath(dir, "deploy_config.json"), text)) return "auto";
  std::string error;
  auto value = base::parseJson(text, error);
  if (!value || !value->is_object()) return "auto";
  std::string prefix = "auto";
  base::JsonFields f(value->get_object(), "DeploySettings");
  f.read("LogPriorityPrefix", prefix);
  if (!f.error().empty()) return "auto";
  return prefix == "always" || prefix == "never" ? prefix : "auto";
}

std::string readDeployConfig(std::string_view dir) {
  return readDeployConfigInto(dir, Deploy, GlobalPath);
}

// Stores members straight into the given structs before checking them. After an error they can
// hold a mix of old and new values, so a caller with settings in use should pass copies and take
// them over only on an empty result. The default Redis prefix still comes from the global
// APIConfig.
std::string readDeployConfigInto(std::string_view dir, DeploySettings& deploy, PathsConfig& paths) {
  const std::string file = configPath(dir, "deploy_config.json");
  // Without the file both structs stay as they are: no check runs and no slash is added to the
  // directories.
  if (!base::pathExists(file)) return {};
  std::string text;
  if (auto ec = base::readFile(file, text)) return file + ": " + ec.message();
  std::string error;
  auto value = base::parseJson(text, error);
  if (!value) return file + ": " + error;
  if (!value->is_object()) return file + ": not a JSON object";
  base::JsonFields f(value->get_object(), "DeploySettings");
  f.read("Listen", deploy.Listen);
  f.read("AdminListen", deploy.AdminListen);
  f.read("PlatformAPIBase", deploy.PlatformAPIBase);
  f.read("StaticMapBase", deploy.StaticMapBase);
  f.read("MapPageBase", deploy.MapPageBase);
  f.read("CannedVideoMediaID", deploy.CannedVideoMediaID);
  f.read("FrontEndOrigin", deploy.FrontEndOrigin);
  f.read("FrontEndDir", paths.Angular2App);
  f.read("CRMAttachmentDir", paths.CRMAttachment);
  f.read("DomainVerifyToken", deploy.DomainVerifyToken);
  f.read("RegistrationSignature", deploy.RegistrationSignature);
  f.read("TokenSource", deploy.TokenSource);
  f.read("BlockingThreads", deploy.BlockingThreads);
  f.read("MaxDownloadBytes", deploy.MaxDownloadBytes);
  // While this optional stays empty the present map is kept; a map from the file replaces it
  // whole, without merging.
  std::optional<base::StringMap> templates;
  f.read("TemplateIDs", templates);
  if (templates) deploy.TemplateIDs = *templates;
  f.read("RetryWindowSeconds", deploy.RetryWindowSeconds);
  f.read("ReplyDeadlineMs", deploy.ReplyDeadlineMs);
  f.read("RetryMessagesKept", deploy.RetryMessagesKept);
  f.read("RepliesFile", deploy.RepliesFile);
  f.read("StopGraceSeconds", deploy.StopGraceSeconds);
  f.read("LogPriorityPrefix", deploy.LogPriorityPrefix);
  // Looked at before the value checks, so a member of the wrong type is reported as such and not
  // as a bad value.
  if (!f.error().empty()) return file + ": " + f.error();
  if (auto err = readRedisSettings(f, deploy.Redis); !err.empty()) {
    return file + ": " + err;
  }
  if (deploy.TokenSource != "token" && deploy.TokenSource != "stable") {
    return file + ": TokenSource must be \"token\" or \"stable\", not \"" + deploy.TokenSource +
           "\"";
  }
  const std::string& prefix = deploy.LogPriorityPrefix;
  if (prefix != "auto" && prefix != "always" && prefix != "never") {
    return file + ": LogPriorityPrefix must be \"auto\", \"always\" or \"never\", not \"" + prefix +
           "\"";
  }
  // Zero is accepted here, as for ReplyDeadlineMs, StopGraceSeconds and MaxDownloadBytes, while
  // RetryMessagesKept and BlockingThreads start at 1.
  if (deploy.RetryWindowSeconds < 0) {
    return file + ": RetryWindowSeconds must not be negative";
  }
  if (deploy.RetryMessagesKept < 1) {
    return file + ": RetryMessagesKept must be at least 1";
  }
  if (deploy.ReplyDeadlineMs < 0) {
    return file + ": ReplyDeadlineMs must not be negative";
  }
  if (deploy.StopGraceSeconds < 0) {
    return file + ": StopGraceSeconds must not be negative";
  }
  if (deploy.MaxDownloadBytes < 0) {
    return file + ": MaxDownloadBytes must not be negative";
  }
  // The lower bound matters too: a worker pool with a limit of 0 would queue jobs and never start
  // one.
  if (deploy.BlockingThreads < 1 || deploy.BlockingThreads > kMaxBlockingThreads) {
    return file + ": BlockingThreads must be from 1 to " + std::to_string(kMaxBlockingThreads) +
           ", not " + std::to_string(deploy.BlockingThreads);
  }
  // An empty FrontEndDir would otherwise become "/" and serve the whole file system.
  if (paths.Angular2App.empty()) {
    return file + ": FrontEndDir must be an absolute directory path";
  }
  // Likewise an empty CRMAttachmentDir would put the attachment cache in "/".
  if (paths.CRMAttachment.empty()) {
    return file + ": CRMAttachmentDir must name a directory";
  }
  // Both directories leave here ending in a slash: "/srv/app" becomes "/srv/app/", and a slash
  // already there is not doubled.
  for (auto* dir : {&paths.Angular2App, &paths.CRMAttachment}) {
    if (dir->empty() || dir->back() != '/') dir->push_back('/');
  }
  // Only FrontEndDir has to be absolute; CRMAttachmentDir may be relative. front() is valid
  // because the path holds at least a slash by now.
  if (paths.Angular2App.front() != '/') {
    return file + ": FrontEndDir must be an absolute directory path";
  }
  return {};
}

// Worked out afresh from APIConfig at each call, so it follows a newly read key.
std::array<std::uint8_t, 32> getAesEncryptKey() {
  std::array<std::uint8_t, 32> key{};
  // The key text is expected without its base64 padding: 43 characters and the added "=" make 44,
  // which decode to 32 bytes.
  std::string bytes = base::decodeBase64Partial(APIConfig.EncodingAESKey + "=");
  // The smaller size bounds the copy on both sides: a longer result is cut, and a shorter one
  // leaves the rest of the array at zero.
  std::memcpy(key.data(), bytes.data(), std::min(bytes.size(), key.size()));
  return key;
}

}  // namespace config
