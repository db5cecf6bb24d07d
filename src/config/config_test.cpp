/*
 * Checks the readers of the three configuration files by writing small JSON files and comparing
 * the returned error text and the records filled. The readers work on process-wide records and on
 * paths relative to the working directory, so the fixture gives each test its own directory and
 * empty records. A typical test writes a file, calls its reader, then looks at the records; loops
 * reset the record first so that one row cannot help the next. The last test covers the envelope
 * key, which is computed from the key text alone and needs no file.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace config {
namespace {

namespace fs = std::filesystem;

// Runs each test in a fresh working directory with empty configuration records.
class ConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so the pattern has to be a writable string and holds
    // the real name afterwards.
    std::string pattern = (fs::temp_directory_path() / "config-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // Remembered before the change of directory, since TearDown has to go back there.
    previous_ = fs::current_path();
    fs::current_path(dir_);
    // The records are globals that outlive a test; without these resets a value read by one test
    // would still be there in the next.
    APIConfig = {};
    CRMConfig = {};
    GlobalPath = {};
    Deploy = {};
  }
  void TearDown() override {
    // Leaves the directory before removing it, so that the process does not keep a deleted working
    // directory.
    fs::current_path(previous_);
    fs::remove_all(dir_);
  }
  // Writes relative to the working directory, replacing an earlier file of that name. The
  // temporary stream closes at the end of the statement, so the text is on disk before a reader
  // opens the file.
  static void write(const char* name, const std::string& text) { std::ofstream(name) << text; }

  fs::path dir_, previous_;
};

// The five required account fields without the closing brace: a test appends "}" for a good file,
// or further members and then "}".
constexpr const char* kComplete =
    R"({"Token":"t","EncodingAESKey":"k","Appid":"a","AppSecret":"s","AuthTokenSaveTo":"p")";

// A file that is not a JSON object gives the same text as an empty object, because the required
// fields are then all missing and AppSecret is reported first. An empty or wrongly typed Token
// counts as missing too: {"Token":7,...} gives the text of the absent token, not one about its
// type.
TEST_F(ConfigTest, ReportsTheFirstMissingAccountField) {
  struct Case {
    std::string json;
    std::string error;
  };
  const Case cases[] = {
      {"{}", "AppSecret not available"},
      {"this is not JSON", "AppSecret not available"},
      {"[1,2]", "AppSecret not available"},
      {R"({"EncodingAESKey":"k","Appid":"a","AuthTokenSaveTo":"p"})", "AppSecret not available"},
      {R"({"Token":"t","EncodingAESKey":"k","AppSecret":"s","AuthTokenSaveTo":"p"})",
       "AppId not available"},
      {R"({"Token":"t","EncodingAESKey":"k","Appid":"a","AppSecret":"s"})",
       "where to save accesstoken is unknown"},
      {R"({"Token":"t","Appid":"a","AppSecret":"s","AuthTokenSaveTo":"p"})",
       "unknown AesEncryptionKey"},
      {R"({"EncodingAESKey":"k","Appid":"a","AppSecret":"s","AuthTokenSaveTo":"p"})",
       "hidden shared secret token is empty"},
      {R"({"Token":"","EncodingAESKey":"k","Appid":"a","AppSecret":"s","AuthTokenSaveTo":"p"})",
       "hidden shared secret token is empty"},
      {R"({"Token":7,"EncodingAESKey":"k","Appid":"a","AppSecret":"s","AuthTokenSaveTo":"p"})",
       "hidden shared secret token is empty"},
      {std::string(kComplete) + "}", ""},
      {std::string(kComplete) + R"(,"PublicAccountID":"gh_1","Other":[1]})", ""},
  };
  for (const auto& c : cases) {
    // Clears the row before, so that an old value cannot stand in for a key this row leaves out.
    APIConfig = {};
    write("server_config.json", c.json);
    EXPECT_EQ(readConfig(), c.error) << c.json;
  }
}

// Each key is written in a letter case other than that of its field, and every field of the record
// must still be filled.
TEST_F(ConfigTest, MatchesKeysWithoutRegardToLetterCase) {
  write("server_config.json", R"({"token":"t","ENCODINGAESKEY":"k","appID":"a","appsecret":"s",)"
                              R"("authtokensaveto":"p","publicaccountid":"gh_1"})");
  EXPECT_EQ(readConfig(), "");
  EXPECT_EQ(APIConfig.Token, "t");
  EXPECT_EQ(APIConfig.EncodingAESKey, "k");
  EXPECT_EQ(APIConfig.Appid, "a");
  EXPECT_EQ(APIConfig.AppSecret, "s");
  EXPECT_EQ(APIConfig.AuthTokenSaveTo, "p");
  EXPECT_EQ(APIConfig.PublicAccountID, "gh_1");
}

TEST_F(ConfigTest, AValueOfTheWrongTypeIsReturnedOnceTheRequiredFieldsArePresent) {
  // PublicAccountID is not a required field, so the file gets past the checks for missing fields
  // and its type problem becomes the result.
  write("server_config.json", std::string(kComplete) + R"(,"PublicAccountID":12345})");
  std::string error = readConfig();
  EXPECT_NE(error, "");
  // Only the key's name is looked for, which leaves the rest of the message free to change.
  EXPECT_NE(error.find("PublicAccountID"), std::string::npos) << error;
  EXPECT_EQ(APIConfig.PublicAccountID, "");
  EXPECT_EQ(APIConfig.Token, "t");  // the other fields are still filled
}

// The empty object lacks all three fields and must report BaseURL; the next rows leave out one
// field each. The last row is complete, with keys in other letter cases.
TEST_F(ConfigTest, ReportsTheFirstMissingCRMField) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {"{}", "CRM BaseURL not available not available"},
      {R"({"UserName":"u","UserPass":"p"})", "CRM BaseURL not available not available"},
      {R"({"BaseURL":"https://crm/","UserPass":"p"})", "CRM UserName not available not available"},
      {R"({"BaseURL":"https://crm/","UserName":"u"})", "CRM UserPass not available not available"},
      {R"({"baseurl":"https://crm/","USERNAME":"u","userPass":"p"})", ""},
  };
  for (const auto& c : cases) {
    CRMConfig = {};
    write("crm_config.json", c.json);
    EXPECT_EQ(readCRMConfig(), c.error) << c.json;
  }
  // Looks at what the last row left in the record, so it also shows that "baseurl" filled BaseURL.
  EXPECT_EQ(CRMConfig.BaseURL, "https://crm/");
}

TEST_F(ConfigTest, DeploymentSettingsAreOptional) {
  // Nothing has been written yet, so this is the case of the absent file: no error, and the
  // defaults stand.
  EXPECT_EQ(readDeployConfig(), "");
  EXPECT_EQ(Deploy.Listen, ":65500");
  EXPECT_EQ(Deploy.AdminListen, "127.0.0.1:65510");
  EXPECT_EQ(GlobalPath.Angular2App, "/srv/angular.ts/wechat/ng2-admin/dist/");
  EXPECT_EQ(Deploy.TokenSource, "token");
  EXPECT_EQ(Deploy.BlockingThreads, 64);
  EXPECT_EQ(Deploy.LogPriorityPrefix, "auto");
  EXPECT_EQ(Deploy.MaxDownloadBytes, 104857600);

  // Mixes keys in other letter cases with an unknown key, "x", which must be ignored rather than
  // reported. BlockingThreads 1 and MaxDownloadBytes 0 are the lowest values accepted.
  write("deploy_config.json",
        R"({"listen":"127.0.0.1:8080","FrontEndDir":"/srv/www","TemplateIDs":{"a":"b"},"x":1,)"
        R"("tokensource":"stable","BlockingThreads":1,"logprioritypreFix":"never",)"
        R"("MaxDownloadBytes":0})");
  EXPECT_EQ(readDeployConfig(), "");
  EXPECT_EQ(Deploy.LogPriorityPrefix, "never");
  EXPECT_EQ(Deploy.BlockingThreads, 1);
  EXPECT_EQ(Deploy.MaxDownloadBytes, 0);
  EXPECT_EQ(Deploy.Listen, "127.0.0.1:8080");
  EXPECT_EQ(Deploy.TokenSource, "stable");
  // The file says "/srv/www"; the reader adds the final "/" because file names are joined to this
  // path by plain concatenation.
  EXPECT_EQ(GlobalPath.Angular2App, "/srv/www/");
  EXPECT_EQ(Deploy.TemplateIDs.at("a"), "b");

  // The file before did not set AdminListen, so the empty value checked below can only come from
  // this one: an empty string is a setting of its own and does not fall back to the default.
  write("deploy_config.json", R"({"AdminListen":""})");  // empty: no admin listener
  EXPECT_EQ(readDeployConfig(), "");
  EXPECT_EQ(Deploy.AdminListen, "");
}

TEST_F(ConfigTest, TheLogPriorityPrefixIsReadAheadOfEverythingElse) {
  EXPECT_EQ(peekLogPriorityPrefix(), "auto");  // no file
  // The key matches in any letter case but the value must be exact, so "Never" gives "auto". A bad
  // value, a wrong type and broken JSON all fall back in the same way, since this function has no
  // means of returning an error.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"LogPriorityPrefix":"always"})", "always"},
      {R"({"logpriorityprefix":"never","Listen":1})", "never"},  // other keys do not matter
      {R"({"LogPriorityPrefix":"auto"})", "auto"},
      {R"({"LogPriorityPrefix":"Never"})", "auto"},
      {R"({"LogPriorityPrefix":2})", "auto"},
      {R"({"LogPriorityPrefix":"never")", "auto"},  // not JSON
      {R"({})", "auto"},
  };
  for (const auto& [json, mode] : cases) {
    write("deploy_config.json", json);
    EXPECT_EQ(peekLogPriorityPrefix(), mode) << json;
  }
}

TEST_F(ConfigTest, RetrySettingsDefaultToAMinuteAndNoDeadline) {
  Deploy = {};
  EXPECT_EQ(readDeployConfig(), "");
  EXPECT_EQ(Deploy.RetryWindowSeconds, 60);
  EXPECT_EQ(Deploy.ReplyDeadlineMs, 0);
  EXPECT_EQ(Deploy.RetryMessagesKept, 30000);
  // Zero is accepted for the window, where it means off.
  write("deploy_config.json",
        R"({"RetryWindowSeconds":0,"ReplyDeadlineMs":14000,"RetryMessagesKept":500})");
  EXPECT_EQ(readDeployConfig(), "");
  EXPECT_EQ(Deploy.RetryWindowSeconds, 0);
  EXPECT_EQ(Deploy.ReplyDeadlineMs, 14000);
  EXPECT_EQ(Deploy.RetryMessagesKept, 500);
  // Zero is refused here, unlike for the window, and the whole text is compared: the file's path,
  // a colon, then the key and its bound.
  write("deploy_config.json", R"({"RetryMessagesKept":0})");
  EXPECT_EQ(readDeployConfig(), "deploy_config.json: RetryMessagesKept must be at least 1");
}

TEST_F(ConfigTest, TheStopGraceDefaultsToTenSeconds) {
  Deploy = {};
  EXPECT_EQ(readDeployConfig(), "");
  EXPECT_EQ(Deploy.StopGraceSeconds, 10);
  // Zero is a valid grace, the lowest one; the table of bad settings below has -1 refused.
  write("deploy_config.json", R"({"StopGraceSeconds":0})");
  EXPECT_EQ(readDeployConfig(), "");
  EXPECT_EQ(Deploy.StopGraceSeconds, 0);
}

TEST_F(ConfigTest, RedisIsOffUnlessSetAndReadsItsPasswordFromAFile) {
  Deploy = {};
  EXPECT_EQ(readDeployConfig(), "");
  EXPECT_FALSE(Deploy.Redis.enabled);
  // Set by hand in place of a readConfig call. It has to be there before the deployment file is
  // read, because the default key prefix is built from it: "wechat:" + "wxAPP" + ":".
  APIConfig.Appid = "wxAPP";
  // Ends in a line feed, as text files usually do; the password expected below is without it.
  write("redis.pw", "pw-S3cret\n");
  // The first row leaves out the prefix and gets the default, while the last sets it to "" and
  // keeps it empty. An empty PasswordFile means no password, not a file that cannot be read.
  const struct {
    const char* json;
    const char* prefix;
    const char* password;
  } cases[] = {
      {R"({"Redis":{"Address":"10.0.0.5:6379"}})", "wechat:wxAPP:", ""},
      {R"({"redis":{"address":"10.0.0.5:6379","PasswordFile":"redis.pw","KeyPrefix":"a:"}})",
       "a:", "pw-S3cret"},
      {R"({"Redis":{"Address":"10.0.0.5:6379","PasswordFile":"","KeyPrefix":""}})", "", ""},
  };
  for (const auto& c : cases) {
    Deploy = {};
    write("deploy_config.json", c.json);
    EXPECT_EQ(readDeployConfig(), "") << c.json;
    EXPECT_TRUE(Deploy.Redis.enabled) << c.json;
    EXPECT_EQ(Deploy.Redis.Address, "10.0.0.5:6379") << c.json;
    EXPECT_EQ(Deploy.Redis.KeyPrefix, c.prefix) << c.json;
    EXPECT_EQ(Deploy.Redis.password, c.password) << c.json;
  }
  Deploy = {};
  // A null counts as an absent setting, so Redis stays off and no error is returned.
  write("deploy_config.json", R"({"Redis":null})");
  EXPECT_EQ(readDeployConfig(), "");
  EXPECT_FALSE(Deploy.Redis.enabled);
}

TEST_F(ConfigTest, BadDeploymentSettingsNameTheFileAndTheKey) {
  // Each row pairs a bad file with a text its error must contain. The first row's text is empty,
  // which any error contains, so broken JSON has to name only the file. BlockingThreads is tried
  // just outside its range of 1 to 4096, with 0 and 4097, and a fault inside Redis is found by the
  // nested name, such as "Redis.Address".
  const std::pair<const char*, const char*> cases[] = {
      {"{", ""},
      {R"({"Listen":65500})", "Listen"},
      {R"({"FrontEndDir":"relative/www/"})", "FrontEndDir"},
      {R"({"FrontEndDir":""})", "FrontEndDir"},
      {R"({"TemplateIDs":[1]})", "TemplateIDs"},
      {R"({"TokenSource":"Stable"})", "TokenSource"},  // values are exact
      {R"({"TokenSource":""})", "TokenSource"},
      {R"({"TokenSource":"redis"})", "TokenSource"},
      {R"({"TokenSource":true})", "TokenSource"},
      {R"({"LogPriorityPrefix":"Always"})", "LogPriorityPrefix"},
      {R"({"LogPriorityPrefix":""})", "LogPriorityPrefix"},
      {R"({"LogPriorityPrefix":1})", "LogPriorityPrefix"},
      {R"({"RetryWindowSeconds":"60"})", "RetryWindowSeconds"},
      {R"({"RetryWindowSeconds":-1})", "RetryWindowSeconds"},
      {R"({"ReplyDeadlineMs":1.5})", "ReplyDeadlineMs"},
      {R"({"ReplyDeadlineMs":-14000})", "ReplyDeadlineMs"},
      {R"({"StopGraceSeconds":-1})", "StopGraceSeconds"},
      {R"({"StopGraceSeconds":"10"})", "StopGraceSeconds"},
      {R"({"MaxDownloadBytes":-1})", "MaxDownloadBytes"},
      {R"({"MaxDownloadBytes":"1"})", "MaxDownloadBytes"},
      {R"({"BlockingThreads":0})", "BlockingThreads"},
      {R"({"BlockingThreads":-3})", "BlockingThreads"},
      {R"({"BlockingThreads":4097})", "BlockingThreads"},
      {R"({"BlockingThreads":"64"})", "BlockingThreads"},
      {R"({"BlockingThreads":2.5})", "BlockingThreads"},
      {R"({"Redis":"127.0.0.1:6379"})", "Redis"},
      {R"({"Redis":{"Address":"127.0.0.1"}})", "Redis.Address"},
      {R"({"Redis":{"Address":""}})", "Redis.Address"},
      {R"({"Redis":{"Address":"h:6379","KeyPrefix":1}})", "KeyPrefix"},
      {R"({"Redis":{"Address":"h:6379","PasswordFile":"no-such-file"}})", "no-such-file"},
  };
  for (const auto& [json, key] : cases) {
    // FrontEndDir is stored in GlobalPath and the other settings in Deploy, so both are reset.
    GlobalPath = {};
    Deploy = {};
    write("deploy_config.json", json);
    std::string error = readDeployConfig();
    EXPECT_TRUE(error.starts_with("deploy_config.json")) << json << ": " << error;
    EXPECT_NE(error.find(key), std::string::npos) << json << ": " << error;
  }
}

std::string base64(const std::string& bytes) {
  // Base64 makes 4 characters of every 3 bytes begun, and EVP_EncodeBlock also writes a
  // terminating NUL, hence the extra 1: 32 bytes need 4 * 11 + 1 = 45.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  // The returned length leaves out the NUL, so this cuts it off: 45 becomes 44.
  out.resize(static_cast<size_t>(n));
  return out;
}

// The expected key: the given bytes from the front, zeros behind them up to 32.
std::array<std::uint8_t, 32> keyOf(const std::string& bytes) {
  std::array<std::uint8_t, 32> key{};
  for (size_t i = 0; i < bytes.size() && i < key.size(); ++i) {
    key[i] = static_cast<std::uint8_t>(bytes[i]);
  }
  return key;
}

TEST_F(ConfigTest, ReadsTheFilesOfAnotherDirectoryAndNamesThemByPath) {
  EXPECT_EQ(configPath("", "crm_config.json"), "crm_config.json");
  EXPECT_EQ(configPath("/etc/w", "crm_config.json"), "/etc/w/crm_config.json");
  // A directory that already ends in "/" gets no second one.
  EXPECT_EQ(configPath("/etc/w/", "crm_config.json"), "/etc/w/crm_config.json");

  fs::create_directory("conf");
  write("conf/server_config.json", std::string(kComplete) + "}");
  write("conf/crm_config.json", R"({"BaseURL":"b","UserName":"u","UserPass":"p"})");
  // Bad on purpose, so that the error text shows which path the reader names.
  write("conf/deploy_config.json", R"({"Listen":7})");
  write("deploy_config.json", R"({"Listen":"127.0.0.1:1"})");  // not read: another directory
  EXPECT_EQ(readConfig("conf"), "");
  EXPECT_EQ(APIConfig.AuthTokenSaveTo, "p");  // as written: relative to the working directory
  EXPECT_EQ(readCRMConfig("conf"), "");
  EXPECT_EQ(CRMConfig.BaseURL, "b");
  std::string error = readDeployConfig("conf");
  // Searching backwards from position 0 can match only at the start, so this is a test for a
  // prefix.
  EXPECT_EQ(error.rfind("conf/deploy_config.json: ", 0), 0u) << error;
  EXPECT_NE(error.find("Listen"), std::string::npos) << error;
  ::unlink("conf/deploy_config.json");
  // With the file gone from "conf", the one in the working directory still exists and sets another
  // Listen. Getting the default shows that the reader does not fall back to it.
  Deploy = {};
  EXPECT_EQ(readDeployConfig("conf"), "");
  EXPECT_EQ(Deploy.Listen, ":65500");  // absent there: the defaults
}

TEST_F(ConfigTest, DerivesTheEnvelopeKeyFromTheKeyText) {
  std::string bytes;
  // The values run from 200 to 417 and wrap at 256, so the 32 bytes all differ and include a zero
  // (i = 8) and bytes above 127. A key cut short or shifted would not compare equal.
  for (int i = 0; i < 32; ++i) bytes.push_back(static_cast<char>(i * 7 + 200));
  std::string text = base64(bytes);  // 44 characters ending in one "="
  ASSERT_EQ(text.size(), 44u);
  // The configured text is kept without its "=", which leaves 43 characters; getAesEncryptKey puts
  // it back before decoding.
  text.pop_back();

  APIConfig.EncodingAESKey = text;
  EXPECT_EQ(getAesEncryptKey(), keyOf(bytes));

  // 29 bytes are nine groups of three and two more, so the text again ends in exactly one "=" and
  // decodes without a fault; the last three bytes of the key stay zero.
  std::string shorter = base64(bytes.substr(0, 29));  // 40 characters, one "="
  shorter.pop_back();
  APIConfig.EncodingAESKey = shorter;
  EXPECT_EQ(getAesEncryptKey(), keyOf(bytes.substr(0, 29)));

  std::string faulty = text;
  faulty[9] = '*';  // the third group is bad: the first two groups (6 bytes) count
  APIConfig.EncodingAESKey = faulty;
  EXPECT_EQ(getAesEncryptKey(), keyOf(bytes.substr(0, 6)));

  APIConfig.EncodingAESKey = "";
  EXPECT_EQ(getAesEncryptKey(), keyOf(""));
}

}  // namespace
}  // namespace config
