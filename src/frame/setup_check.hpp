#pragma once
// The set-up check behind "wechat-server --check": reads the three configuration files of the
// configuration directory as start-up does and checks what the server will need, one line per
// check on standard output, "ok   <check>: <what was found>" or "FAIL <check>: <problem>: <what
// to do>":
// the files themselves, the AES key, the app id and secret (by fetching a token), the platform's
// callback address list (printed as an nginx allow list), the CRM credentials (one authenticated
// request), the front-end directory, the attachment directory, the listen address and the admin
// listener's address (when set).
//
// It starts nothing and keeps nothing: the token it fetches stays in memory, the probe file in
// the attachment directory is removed at once and the probe listener closed. No secret (the
// app secret, a token, the CRM user and password) is printed. Blocking; run it on the main thread
// instead of starting the server.
#include <boost/system/error_code.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace frame {

// Runs every check on the files of `configDir` (empty: the working directory) and returns the
// process's exit status: 0 when all passed, 1 otherwise.
int runSetupCheck(std::string_view configDir = {});

// The outcome of one check: the line's text and, for the callback list, lines printed indented
// below it.
struct CheckResult {
  bool ok = false;
  std::string text;
  std::vector<std::string> more;
};

// Checks that start-up repeats, so that the server's log names a problem in the words of the
// check. Each is blocking (a few file system calls).

// The front-end directory `dir` (ending in "/"): it exists and can be listed, and its
// index.html, if any, can be read.
CheckResult checkFrontEndDir(const std::string& dir);

// The attachment directory `dir` (ending in "/"): a probe file can be created in it (and is
// removed at once), as the attachment cache creates its files.
CheckResult checkAttachmentDir(const std::string& dir);

// The outcome of opening a listener at `listen`, the address of setting `key`: `ec` is the
// system's error (none: it is free).
CheckResult listenVerdict(const std::string& listen, const boost::system::error_code& ec,
                          std::string_view key = "Listen");

// The pieces that need neither network nor files, for tests.

// 43 characters that decode, with the "=" the key derivation adds, to exactly 32 bytes.
CheckResult checkAesKey(std::string_view encodingAESKey);

// The platform's answer (HTTP status and body) to a token request; on success `token` receives
// the token. `appid` is named in the answer to an unknown app id.
CheckResult tokenVerdict(int status, std::string_view body, std::string_view appid,
                         std::string& token);

// The platform's answer to the callback address request: {"ip_list":["1.2.3.4","5.6.7.0/24"]}.
// `more` holds the nginx allow list: "allow <entry>;" per valid entry, then "deny all;".
CheckResult callbackListVerdict(int status, std::string_view body);

// The CRM's answer to the authenticated user request (EspoCRM's "api/v1/App/user").
CheckResult crmVerdict(int status, std::string_view body);

}  // namespace frame
