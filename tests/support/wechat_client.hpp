#pragma once
// The platform's side of the callback, for end-to-end tests: signed callback URLs, encrypted
// message envelopes and the opening of the server's replies. Uses the account values in
// config::APIConfig, which a test sets to the values it gives the server.
#include <string>
#include <vector>

#include "message/account.hpp"

namespace testsupport {

// The platform's fixed test account (fake values), as written to server_config.json by
// writeServerConfigs.
struct Account {
  std::string token = "FAKE-test-token";
  std::string aesKey = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG";
  std::string appid = "wxFAKEtestappid00";
  std::string appSecret = "FAKE-app-secret-never-logged";
  std::string publicAccountID = "gh_fake_account";
};

// Sets config::APIConfig from the account, so the message library encrypts as the server does.
void useAccount(const Account& account);

// The account set by useAccount, as the message library's calls take it.
message::Account usedAccount();

// SHA-1 of the byte-wise sorted texts, joined, as 40 lower-case hex digits.
std::string sortedSha1(std::vector<std::string> texts);

// "/api?signature=..&timestamp=..&nonce=..&openid=..&encrypt_type=aes&msg_signature=.." for
// `envelopeBody` (whose Encrypt text is signed as msg_signature).
std::string callbackTarget(const Account& account, const std::string& encrypt,
                           const std::string& openid);

// A platform message document: <xml> with the header and the given inner elements.
std::string messageXml(const std::string& from, const std::string& to, const std::string& type,
                       const std::string& innerElements);

// The encrypted envelope body for `plainXml`; `encrypt` receives the Encrypt text.
std::string envelopeBody(const std::string& plainXml, std::string& encrypt);

// An opened reply: for an encrypted one whether its signature verifies and the decrypted
// document; for a plain one the document as is.
struct OpenedReply {
  bool encrypted = false;
  bool signatureOk = false;
  std::string xml;
};
OpenedReply openReply(const Account& account, const std::string& body);

}  // namespace testsupport
