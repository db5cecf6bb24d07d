/*
 * Checks an installation before the server is started and prints one line per check, with advice
 * on what to correct. runSetupCheck() reads the three configuration files first, because the later
 * checks work on the global settings these fill, and reports a check as not done when its file is
 * unusable. The checks that call the platform or the CRM send one request each and leave judging
 * the answer to a verdict function, which sees only status and body and so needs no network. The
 * access token obtained by the credentials check is passed on to the callback address check.
 */
#include "frame/setup_check.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/base64.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "config/config.hpp"
#include "crm/crm_attachment.hpp"
#include "httpclient/http_client.hpp"
#include "httpserver/server.hpp"
#include "reply/reply_rules.hpp"

namespace frame {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Where the platform's administration pages keep the account's developer settings.
constexpr const char* kBasicConfiguration = "Development / Basic configuration";

// The third member, the extra lines printed below the result, stays empty here;
// callbackListVerdict() fills it.
CheckResult pass(std::string text) { return {true, std::move(text), {}}; }
CheckResult fail(std::string text) { return {false, std::move(text), {}}; }

// Prints one check's line (and the lines below it) at once, so a slow check shows progress.
void report(std::string_view name, const CheckResult& r, bool& allPassed) {
  // The status is padded to four characters so that the names line up: "ok   AES key: 43
  // characters, 32 bytes" stands under "FAIL CRM credentials: ...".
  std::string out = fmt::format("{:<4} {}: {}\n", r.ok ? "ok" : "FAIL", name, r.text);
  for (const auto& line : r.more) out += "         " + line + "\n";
  base::print(out);
  // Only ever cleared, so one failure decides the exit code whatever passes afterwards.
  if (!r.ok) allPassed = false;
}

std::string queryValue(std::string_view text) {
  // Everything but unreserved characters is percent-encoded, so a value cannot end its parameter
  // or start another: "a+b&c" becomes "a%2Bb%26c".
  return boost::urls::encode(text, boost::urls::unreserved_chars);
}

// The JSON object of a platform or CRM answer; nullptr when the body is not one.
const boost::json::object* asObject(const std::optional<boost::json::value>& v) {
  // The pointer refers into `v`, so the caller must keep the parsed value in a variable for as
  // long as it uses the object.
  return v && v->is_object() ? &v->get_object() : nullptr;
}

std::int64_t errcodeOf(const boost::json::object& o) {
  const auto* code = o.if_contains("errcode");
  // A missing or non-integer errcode reads as 0, the same as no error, so callers must look for
  // the expected field before they rely on the code.
  return code && code->is_int64() ? code->get_int64() : 0;
}

std::string errmsgOf(const boost::json::object& o) {
  const auto* msg = o.if_contains("errmsg");
  return msg && msg->is_string() ? std::string(msg->get_string()) : std::string();
}

// The calling address in the platform's 40164 text "invalid ip 1.2.3.4 ipv6 ::ffff:1.2.3.4, not
// in whitelist rid: ..."; empty when the text has another form.
std::string refusedAddress(std::string_view errmsg) {
  constexpr std::string_view kPrefix = "invalid ip ";
  auto at = errmsg.find(kPrefix);
  if (at == std::string_view::npos) return {};
  std::string_view rest = errmsg.substr(at + kPrefix.size());
  return std::string(rest.substr(0, rest.find_first_of(" ,")));
}

// An entry of the callback list as nginx's "allow" takes it: an address or a network in CIDR
// form. Anything else is left out of the allow list.
bool isAddressOrNetwork(const std::string& entry) {
  boost::system::error_code ec;
  if (entry.find('/') == std::string::npos) {
    (void)asio::ip::make_address(entry, ec);
    return !ec;
  }
  (void)asio::ip::make_network_v4(entry, ec);
  if (!ec) return true;
  ec.clear();
  (void)asio::ip::make_network_v6(entry, ec);
  return !ec;
}

CheckResult noAnswer(const std::string& url, const std::string& err, std::string_view setting) {
  // Of `url` only the host goes into the message, because the query carries the app secret or the
  // access token.
  return fail(
      fmt::format("no answer from {} ({}): check that this machine reaches it (name "
                  "resolution, firewall, proxy) and {}",
                  httpclient::hostOf(url), err, setting));
}

// Reads one of the two required files of `dir` as start-up does, except that a file that cannot
// be read fails the check instead of ending the process. False when its fields could not be
// filled.
bool checkRequiredFile(std::string_view dir, const char* file, const char* whatToFill,
                       std::string (*reader)(std::string_view), bool& allPassed) {
  std::string path = config::configPath(dir, file);
  std::string text;
  // The content is thrown away; this read only finds out whether `reader` can be called, which
  // reads the file again by itself.
  if (auto ec = base::readFile(path, text)) {
    std::string sample(file);
    // Inserts before the last dot: "server_config.json" becomes "server_config.sample.json".
    sample.insert(sample.rfind('.'), ".sample");
    report(file,
           fail(fmt::format("cannot read it ({}): copy config/{} to {} and fill in {}",
                            ec.message(), sample, path, whatToFill)),
           allPassed);
    return false;
  }
  std::string error = reader(dir);
  report(file,
         error.empty()
             ? pass("read")
             : fail(fmt::format("{}: correct {} (the README lists its keys)", error, path)),
         allPassed);
  return true;
}

CheckResult checkDeployFile(std::string_view dir, bool& readable) {
  std::string path = config::configPath(dir, "deploy_config.json");
  // Looked up separately because an absent file is no error here: the empty error text alone does
  // not tell a file that was read from one that is missing.
  bool present = base::pathExists(path);
  std::string error = config::readDeployConfig(dir);
  readable = error.empty();
  if (!readable) return fail(error + ": correct " + path + " (the README lists its keys)");
  return pass(present ? "read" : "absent: every setting at its default");
}

// Fetches a token straight from the platform, without the token file: the server's cache stays
// as it is.
CheckResult checkAppCredentials(std::string& token) {
  const auto& account = config::APIConfig;
  // Tested before anything is sent, so an unfilled file is reported as such and not as a refusal
  // by the platform.
  if (account.Appid.empty() || account.AppSecret.empty()) {
    return fail("not checked: Appid and AppSecret must both be set in server_config.json");
  }
  httpclient::OutboundRequest request;
  request.url = config::Deploy.PlatformAPIBase +
                "/cgi-bin/token?grant_type=client_credential&appid=" + queryValue(account.Appid) +
                "&secret=" + queryValue(account.AppSecret);
  request.logFailure = false;  // the check's own answer names the reason
  auto reply = httpclient::sendRequest(request);
  // Either sign of failure counts: no response head at all, or an error noted by the client
  // although a head arrived. Status and body are judged only when both are fine.
  if (!reply.gotHead || !reply.err.empty()) {
    return noAnswer(request.url, reply.err, "PlatformAPIBase in deploy_config.json");
  }
  return tokenVerdict(reply.head.status, reply.body, account.Appid, token);
}

CheckResult checkCallbackList(const std::string& token) {
  // An empty token is how a failed credentials check shows here, since tokenVerdict() writes it
  // only on success. Without this test the platform's refusal would hide the real cause.
  if (token.empty()) return fail("not checked: it needs the access token of the check above");
  httpclient::OutboundRequest request;
  request.url =
      config::Deploy.PlatformAPIBase + "/cgi-bin/getcallbackip?access_token=" + queryValue(token);
  request.logFailure = false;  // the check's own answer names the reason
  auto reply = httpclient::sendRequest(request);
  if (!reply.gotHead || !reply.err.empty()) {
    return noAnswer(request.url, reply.err, "PlatformAPIBase in deploy_config.json");
  }
  return callbackListVerdict(reply.head.status, reply.body);
}

// One authenticated request to the CRM's API, relative to the site address BaseURL.
CheckResult checkCRM() {
  const auto& crmConfig = config::CRMConfig;
  if (crmConfig.BaseURL.empty() || crmConfig.UserName.empty() || crmConfig.UserPass.empty()) {
    return fail("not checked: BaseURL, UserName and UserPass must be set in crm_config.json");
  }
  auto base = boost::urls::parse_uri(crmConfig.BaseURL);
  boost::urls::url target;
  if (!base || !boost::urls::resolve(*base, boost::urls::url_view("api/v1/App/user"), target)) {
    return fail(
        "BaseURL is not an absolute URL: set it to the CRM's site address, as "
        "\"https://crm.example.org/\", in crm_config.json");
  }
  httpclient::OutboundRequest request;
  request.url = std::string(target.buffer());
  // Has to come before crmAuthHeader(), which takes no arguments and relies on the credentials
  // handed over here.
  crm::configure({crmConfig.BaseURL, crmConfig.UserName, crmConfig.UserPass,
                  config::GlobalPath.CRMAttachment});
  request.headers = {{"Authorization", crm::crmAuthHeader()}, {"Accept", "application/json"}};
  request.logFailure = false;  // the check's own answer names the reason
  auto reply = httpclient::sendRequest(request);
  if (!reply.gotHead || !reply.err.empty()) {
    return noAnswer(request.url, reply.err, "BaseURL in crm_config.json");
  }
  CheckResult r = crmVerdict(reply.head.status, reply.body);
  // The host is put in front of passes and failures alike, so the reader sees which site answered.
  r.text = httpclient::hostOf(request.url) + ": " + r.text;
  return r;
}

}  // namespace

// Expects `dir` to end in "/", because the index file's name is appended directly. It tests in
// turn that the path exists, is a directory, can be listed and has a readable index.html, so the
// message names the first obstacle.
CheckResult checkFrontEndDir(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return fail(
        fmt::format("{}: {}: put the front-end's files there or set FrontEndDir in "
                    "deploy_config.json",
                    dir, std::strerror(errno)));
  }
  if (!S_ISDIR(st.st_mode)) {
    return fail(dir + " is not a directory: set FrontEndDir in deploy_config.json");
  }
  // Actually opening the directory tests the permission to list it, which stat() does not need.
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) {
    return fail(
        fmt::format("{} cannot be listed ({}): give the server's user read and search "
                    "permission on it",
                    dir, std::strerror(errno)));
  }
  ::closedir(listing);
  std::string index = dir + "index.html";
  // access() judges by the real user id of the process, so the result holds for the server only if
  // the check is run as the server's user.
  if (::access(index.c_str(), R_OK) == 0) return pass(dir + " readable, with index.html");
  // A missing index.html is allowed, unlike one that exists but cannot be read, which falls
  // through to the failure below.
  if (errno == ENOENT) {
    return pass(dir + " readable, without index.html (\"/\" answers with a listing)");
  }
  return fail(
      fmt::format("{} cannot be read ({}): give the server's user read and search "
                  "permission on the directory and its files",
                  index, std::strerror(errno)));
}

CheckResult checkAttachmentDir(const std::string& dir) {
  // Drops one final "/" but leaves the root directory "/" as it is, which would otherwise become
  // an empty path.
  std::string probeDir = dir.size() > 1 && dir.back() == '/' ? dir.substr(0, dir.size() - 1) : dir;
  std::string probe;
  std::error_code ec;
  // Creating a real file tests what the server needs, including a read-only or full file system
  // that permission bits do not show. The file is closed and removed again below.
  int fd = base::createTempFile(probeDir, ".wechat-check-", probe, ec);
  if (fd < 0) {
    // Kept apart from other errors because the remedy differs: the directory has to be created,
    // not given other permissions.
    if (ec == std::errc::no_such_file_or_directory) {
      return fail(
          fmt::format("{} does not exist (the server does not create it): create it for "
                      "the server's user, or set CRMAttachmentDir in deploy_config.json",
                      dir));
    }
    return fail(
        fmt::format("{} is not writable ({}): give the server's user write permission on "
                    "it, or set CRMAttachmentDir in deploy_config.json",
                    dir, ec.message()));
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return pass(dir + " writable");
}

// Turns the result of opening a listener into advice. `key` names the setting the address came
// from, so the same text serves both the public and the admin listener.
CheckResult listenVerdict(const std::string& listen, const boost::system::error_code& ec,
                          std::string_view key) {
  if (!ec) return pass(fmt::format("\"{}\" is free", listen));
  if (ec == asio::error::address_in_use) {
    return fail(
        fmt::format("\"{}\": {}: another process listens there (the server itself? \"ss "
                    "-ltnp\" names it); stop it or choose another {}",
                    listen, ec.message(), key));
  }
  if (ec == asio::error::access_denied) {
    return fail(
        fmt::format("\"{}\": {}: a port below 1024 needs privileges; listen on a higher "
                    "port behind nginx",
                    listen, ec.message()));
  }
  return fail(
      fmt::format("\"{}\": {}: correct {} in deploy_config.json", listen, ec.message(), key));
}

namespace {

// Opens (and closes) a listener the way the server opens its own.
boost::system::error_code probeListen(asio::io_context& context, const tcp::endpoint& endpoint) {
  // The acceptor is local to the lambda and closes on return, so the port is free again before the
  // next attempt and once the check ends.
  auto attempt = [&context](const tcp::endpoint& e) {
    tcp::acceptor acceptor(context);
    boost::system::error_code ec;
    acceptor.open(e.protocol(), ec);
    if (ec) return ec;
    // Set as in the server; without it, connections in TIME_WAIT left by a server just stopped
    // could make the port look taken.
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (e.protocol() == tcp::v6() && e.address().is_unspecified()) {
      acceptor.set_option(asio::ip::v6_only(false), ec);
    }
    acceptor.bind(e, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    return ec;
  };
  auto ec = attempt(endpoint);
  // Any failure of the IPv6 wildcard leads here, not just missing IPv6, and the IPv4 result
  // replaces the first error. A specific address gets no second attempt.
  if (ec && endpoint.address().is_unspecified() && endpoint.protocol() == tcp::v6()) {
    ec = attempt(tcp::endpoint(tcp::v4(), endpoint.port()));  // a machine without IPv6
  }
  return ec;
}

// The address `listen` of the setting `key`: it parses and nothing else listens there.
CheckResult checkListenAddress(const std::string& listen, std::string_view key) {
  std::string error;
  auto endpoint = httpserver::parseListenAddress(listen, error);
  if (!endpoint)
    return fail(fmt::format("\"{}\": {}: correct {} in deploy_config.json", listen, error, key));
  // Never run: opening, binding and listening are synchronous, and the acceptor merely needs a
  // context to belong to.
  asio::io_context context;
  return listenVerdict(listen, probeListen(context, *endpoint), key);
}

CheckResult checkListen() { return checkListenAddress(config::Deploy.Listen, "Listen"); }

CheckResult checkAdminListen() {
  // An empty setting switches the admin listener off, so it passes; an empty Listen has no such
  // exception and goes through the address parser.
  if (config::Deploy.AdminListen.empty()) return pass("empty: no admin listener");
  return checkListenAddress(config::Deploy.AdminListen, "AdminListen");
}

// The owner's reply rules, read and checked as start-up does.
CheckResult checkReplyRules() {
  const std::string& file = config::Deploy.RepliesFile;
  if (file.empty()) return pass("RepliesFile not set: the built-in replies answer every message");
  // The rules are loaded only to see whether they are accepted; the result is dropped when the
  // function returns.
  reply::RulesResult result = reply::loadReplyRules(file);
  if (!result.rules) return fail(result.error + ": correct it (the README shows the layout)");
  return pass(file + " read");
}

}  // namespace

CheckResult checkAesKey(std::string_view key) {
  if (key.empty())
    return fail("EncodingAESKey is empty: copy it from " + std::string(kBasicConfiguration));
  bool valid = true;
  // The key is base64 without its padding. 43 characters plus "=" make 44, or 11 groups of 4 for
  // 33 bytes, less one for the padding: 32.
  std::string bytes = base::decodeBase64Partial(std::string(key) + "=", &valid);
  // The length is judged before the decoding result, so a key cut short while copying is reported
  // with its character count and not as holding wrong characters.
  if (key.size() != 43) {
    return fail(
        fmt::format("EncodingAESKey has {} characters, not 43: copy it again from {} / "
                    "Server configuration",
                    key.size(), kBasicConfiguration));
  }
  // Both tests are needed, since a partial decoder can return some bytes even when it meets a
  // character outside the alphabet.
  if (!valid || bytes.size() != 32) {
    return fail(
        fmt::format("EncodingAESKey does not decode to 32 bytes (only letters, digits, "
                    "\"+\" and \"/\" belong in it): copy it again from {} / Server "
                    "configuration",
                    kBasicConfiguration));
  }
  return pass("43 characters, 32 bytes");
}

// An answer that is not a JSON object: the address points somewhere else.
static CheckResult notThePlatformsAnswer(int status) {
  return fail(fmt::format(
      "the answer (HTTP {}) is not the platform's: check PlatformAPIBase in deploy_config.json",
      status));
}

// Judges the body, not the HTTP status, which appears only in messages. `token` is written on
// success and otherwise left as it was.
CheckResult tokenVerdict(int status, std::string_view body, std::string_view appid,
                         std::string& token) {
  std::string parseError;
  auto value = base::parseJson(body, parseError);
  const auto* o = asObject(value);
  if (!o) return notThePlatformsAnswer(status);
  if (const auto* t = o->if_contains("access_token");
      t && t->is_string() && !t->get_string().empty()) {
    token = std::string(t->get_string());
    return pass("the platform issued an access token (kept in memory only)");
  }
  std::int64_t code = errcodeOf(*o);
  std::string errmsg = errmsgOf(*o);
  // Codes with a known remedy get their own advice; others are passed on with the platform's own
  // text.
  switch (code) {
    case 40164: {
      std::string address = refusedAddress(errmsg);
      // When the message has another form the address is unknown, and this wording fills both
      // places in the sentence below.
      if (address.empty()) address = "this machine's public address";
      return fail(
          fmt::format("the platform refuses calls from {} (40164): add {} to the IP "
                      "allow-list in {} (it is the address the platform sees: that of "
                      "your NAT or outgoing proxy)",
                      address, address, kBasicConfiguration));
    }
    case 40013:
      return fail(
          fmt::format("the platform knows no app id \"{}\" (40013, invalid appid): copy "
                      "AppID from {} into Appid of server_config.json",
                      appid, kBasicConfiguration));
    // Both codes lead to the same remedy, so they share a message that prints the code received.
    case 40125:
    case 40001:
      return fail(
          fmt::format("the platform refuses the app secret ({}, invalid appsecret): copy "
                      "AppSecret (or reset it) from {} into server_config.json",
                      code, kBasicConfiguration));
    // No error code and no token either: the JSON came from something that does not answer token
    // requests.
    case 0:
      return fail(
          fmt::format("the answer (HTTP {}) holds no access token: check PlatformAPIBase "
                      "in deploy_config.json",
                      status));
    default:
      return fail(fmt::format("the platform refused the token request ({}, {})", code, errmsg));
  }
}

CheckResult callbackListVerdict(int status, std::string_view body) {
  std::string parseError;
  auto value = base::parseJson(body, parseError);
  const auto* o = asObject(value);
  if (!o) return notThePlatformsAnswer(status);
  const auto* list = o->if_contains("ip_list");
  if (!list || !list->is_array()) {
    // Without a list, a non-zero errcode means a refusal by the platform; zero means a JSON answer
    // of another kind.
    if (std::int64_t code = errcodeOf(*o); code != 0) {
      return fail(fmt::format("the platform refused the list ({}, {})", code, errmsgOf(*o)));
    }
    return fail(fmt::format("the answer (HTTP {}) holds no ip_list", status));
  }
  CheckResult r;
  std::size_t skipped = 0;
  for (const auto& entry : list->get_array()) {
    // An entry that is not a string becomes an empty text, which is no address, so it is counted
    // as skipped instead of throwing.
    std::string text = entry.is_string() ? std::string(entry.get_string()) : std::string();
    if (isAddressOrNetwork(text)) {
      r.more.push_back("allow " + text + ";");
    } else {
      ++skipped;
    }
  }
  // Without this test the result would be a lone "deny all;", which shuts out every caller once it
  // is pasted into nginx.
  if (r.more.empty()) return fail("the platform's list holds no address");
  std::size_t count = r.more.size();
  // nginx applies the first rule that matches, so this line has to stay last.
  r.more.emplace_back("deny all;");
  r.ok = true;
  r.text = fmt::format(
      "the platform calls from {} address{}{}; nginx allow list for the "
      "callback's location (README, \"Behind nginx with TLS\"):",
      count, count == 1 ? "" : "es",
      skipped ? fmt::format(" ({} entries that are no address left out)", skipped) : std::string());
  return r;
}

// Here the HTTP status decides first, unlike in the platform's verdicts; the body is read only for
// a 200.
CheckResult crmVerdict(int status, std::string_view body) {
  switch (status) {
    case 200: {
      std::string parseError;
      auto value = base::parseJson(body, parseError);
      const auto* o = asObject(value);
      // A 200 alone proves little, since a web server can send an ordinary page with it; the
      // "user" member shows that the API answered.
      if (o && o->if_contains("user")) return pass("the CRM accepted the user's credentials");
      return fail(
          "the answer (HTTP 200) is not EspoCRM's: set BaseURL in crm_config.json to the "
          "CRM's site address");
    }
    case 401:
      return fail(
          "the CRM refused the user name or password (HTTP 401): correct UserName and "
          "UserPass in crm_config.json");
    case 403:
      return fail(
          "the CRM refused the user (HTTP 403): the user must be active and allowed to "
          "use the API");
    case 404:
      return fail(
          "no EspoCRM API below BaseURL (HTTP 404): set BaseURL in crm_config.json to "
          "the CRM's site address");
    default:
      return fail(
          fmt::format("unexpected answer (HTTP {}): check BaseURL in crm_config.json and "
                      "the CRM's state",
                      status));
  }
}

// Returns 0 if every check passed and 1 otherwise, which suits a process exit code. A failure does
// not stop the run, so a single run shows all the problems it can reach.
int runSetupCheck(std::string_view configDir) {
  bool allPassed = true;
  bool account = checkRequiredFile(configDir, "server_config.json", "the account's values",
                                   config::readConfig, allPassed);
  bool crm = checkRequiredFile(configDir, "crm_config.json", "the CRM's values",
                               config::readCRMConfig, allPassed);
  bool deploy = false;
  report("deploy_config.json", checkDeployFile(configDir, deploy), allPassed);

  auto notChecked = [](const char* file) {
    return fail(fmt::format("not checked: {} is not usable", file));
  };
  // Stays empty unless the platform issues a token, and lives only for this call. The credentials
  // check must therefore come before the callback addresses.
  std::string token;
  report("AES key",
         account ? checkAesKey(config::APIConfig.EncodingAESKey) : notChecked("server_config.json"),
         allPassed);
  report("app id and secret",
         !account  ? notChecked("server_config.json")
         : !deploy ? notChecked("deploy_config.json")
                   : checkAppCredentials(token),
         allPassed);
  report("callback addresses",
         !account  ? notChecked("server_config.json")
         : !deploy ? notChecked("deploy_config.json")
                   : checkCallbackList(token),
         allPassed);
  report("CRM credentials", crm ? checkCRM() : notChecked("crm_config.json"), allPassed);
  report(
      "front-end directory",
      deploy ? checkFrontEndDir(config::GlobalPath.Angular2App) : notChecked("deploy_config.json"),
      allPassed);
  report("attachment directory",
         deploy ? checkAttachmentDir(config::GlobalPath.CRMAttachment)
                : notChecked("deploy_config.json"),
         allPassed);
  report("listen address", deploy ? checkListen() : notChecked("deploy_config.json"), allPassed);
  report("admin listen address", deploy ? checkAdminListen() : notChecked("deploy_config.json"),
         allPassed);
  report("reply rules", deploy ? checkReplyRules() : notChecked("deploy_config.json"), allPassed);
  base::flushOutput();
  return allPassed ? 0 : 1;
}

}  // namespace frame
