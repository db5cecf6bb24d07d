#pragma once
// The server's configuration: the account file "server_config.json", the CRM file
// "crm_config.json" and the optional deployment settings "deploy_config.json", all in one
// configuration directory (the working directory unless the command line names another), read
// once at start-up by the start-up flow and read-only afterwards (so readers on any thread take no
// lock). Relative paths inside the files stay relative to the working directory.
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace config {

// The platform account, from "server_config.json".
struct WechatAPIConfig {
  std::string Token;            // shared token of the URL and reply signatures (secret)
  std::string EncodingAESKey;   // 43-character base64 key text, without the final "=" (secret)
  std::string Appid;            // application id, carried in every envelope
  std::string AppSecret;        // application secret, sent only to obtain a token (secret)
  std::string AuthTokenSaveTo;  // path of the access-token cache file
  std::string PublicAccountID;  // the account's own user name, sender of passive replies
};

// The CRM whose attachments the server proxies, from "crm_config.json".
struct EspoCRMAPIConfig {
  std::string BaseURL;   // site address; the download query is appended directly
  std::string UserName;  // CRM user of the downloads (HTTP Basic)
  std::string UserPass;  // that user's password (secret)
};

// Directories joined to file names by plain concatenation; both end in "/".
struct PathsConfig {
  std::string CRMAttachment = "/tmp/";                                 // cached CRM attachments
  std::string Angular2App = "/srv/angular.ts/wechat/ng2-admin/dist/";  // front-end root

  bool operator==(const PathsConfig&) const = default;
};

// The shared store of several instances of one account ("Redis" in "deploy_config.json").
// Absent: off, and every record stays in this instance's files.
struct RedisSettings {
  bool enabled = false;      // the setting is present
  std::string Address;       // "host:port"
  std::string PasswordFile;  // file whose content (without a final line feed) is the password
  std::string KeyPrefix;     // prefix of every key; default "wechat:" + Appid + ":"
  std::string password;      // read from PasswordFile at start-up (secret); "" for none

  bool operator==(const RedisSettings&) const = default;
};

// Deployment settings, from the optional "deploy_config.json".
struct DeploySettings {
  std::string Listen = ":65500";                              // address and port to serve
  std::string PlatformAPIBase = "https://api.weixin.qq.com";  // platform API origin
  std::string StaticMapBase = "https://maps.googleapis.com";  // static map image origin
  std::string MapPageBase = "http://maps.google.com";         // map web page origin
  std::string CannedVideoMediaID = "CANNED_VIDEO_MEDIA_ID_PLACEHOLDER_000000000";  // 43 chars
  std::string FrontEndOrigin = "http://localhost:4200";  // web front-end origin
  std::string DomainVerifyToken = "Tz8Wn3Qy5Rv1Hd7K";    // domain verification file token
  std::string RegistrationSignature = "qlmrf";           // "signature" cookie value
  std::map<std::string, std::string> TemplateIDs;        // template name -> platform id
  // How access tokens are obtained: "token" (GET /cgi-bin/token, every fetch issues a new token
  // and invalidates the previous one) or "stable" (POST /cgi-bin/stable_token, which hands out
  // the same token while it is valid, so several fetchers on one account do not invalidate
  // each other's). No other value is accepted.
  std::string TokenSource = "token";
  std::int64_t RetryWindowSeconds = 60;  // platform retries answered from one handling; 0: off
  std::int64_t ReplyDeadlineMs = 0;      // late replies go as customer-service messages; 0: off
  // Built replies the retry memory keeps at most, the oldest forgotten first: about 1.1 KB each,
  // and at least 30 s of messages at the highest rate (the platform's 15 s of attempts, a stop).
  std::int64_t RetryMessagesKept = 30000;

  // Address of the admin listener (metrics, health and readiness); empty: none.
  std::string AdminListen = "127.0.0.1:65510";
  // Most threads of the blocking pool (outbound calls, file work); calls past it wait their
  // turn in order, so a hung outside service cannot grow the process without bound. 1 to 4096.
  std::int64_t BlockingThreads = 64;
  // Bytes of a download (media, maps, CRM attachments) past which it is abandoned; 0: no bound.
  std::int64_t MaxDownloadBytes = 104857600;
  RedisSettings Redis;  // shared store of several instances; off by default
  // The account owner's reply rules (a JSON file, relative to the working directory, read at
  // start); empty: none, every message gets the built-in replies.
  std::string RepliesFile;
  // On SIGTERM or SIGINT, how long the requests in flight may take to be answered before the
  // process ends; 0: it ends at once, by the signal.
  std::int64_t StopGraceSeconds = 10;

  // Syslog priority prefixes ("<3>", "<4>", "<6>") on log lines: "auto" when standard error is
  // the journal, "always" or "never". No other value is accepted.
  std::string LogPriorityPrefix = "auto";

  bool operator==(const DeploySettings&) const = default;
};

extern WechatAPIConfig APIConfig;
extern EspoCRMAPIConfig CRMConfig;
extern PathsConfig GlobalPath;
extern DeploySettings Deploy;

// The path of configuration file `file` in directory `dir`: the bare name when `dir` is empty
// (the working directory), else `dir` + "/" + `file`. Log lines name files by this path.
std::string configPath(std::string_view dir, std::string_view file);

// Each reader reads its file in `dir` (see configPath), logs the file it reads, fills its record
// and returns the first problem as a text (empty when the file is good). The deployment reader
// must run after readConfig (the Redis key prefix defaults to one made of the Appid). A file that
// cannot be read at all is logged and ends the process with exit status 1 inside the account and
// CRM readers; an absent deployment file means defaults.
std::string readConfig(std::string_view dir = {});
std::string readCRMConfig(std::string_view dir = {});
std::string readDeployConfig(std::string_view dir = {});
// For the tools that play the platform (wxsim, the load generators): reads from the account file
// at `path` only the keys a sender of callbacks needs (Token, EncodingAESKey, Appid,
// PublicAccountID) into APIConfig, without logging. The problem as a text, empty when the file is
// good; `unreadable` tells a file that could not be read at all.
struct AccountKeysRead {
  std::string error;
  bool unreadable = false;
};
AccountKeysRead readAccountKeys(const std::string& path);

// As readDeployConfig, into the given records instead of Deploy and GlobalPath (a reload reads
// the file again without touching what is in force).
std::string readDeployConfigInto(std::string_view dir, DeploySettings& deploy, PathsConfig& paths);

// The LogPriorityPrefix of "deploy_config.json" in `dir`, read before anything else so that the
// first log lines follow it too; "auto" when the file, the key or its value is missing or bad
// (the full read reports those). Logs nothing.
std::string peekLogPriorityPrefix(std::string_view dir = {});

// The 32-byte envelope key: EncodingAESKey + "=" decoded as base64; bytes after a decoding fault
// stay zero. Computed afresh on every call.
std::array<std::uint8_t, 32> getAesEncryptKey();

}  // namespace config
