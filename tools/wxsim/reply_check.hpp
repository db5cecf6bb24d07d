#pragma once
// Checking the server's answer as the platform would, and showing it to a person.
#include <string>
#include <string_view>
#include <vector>

#include "status.hpp"

namespace wxsim {

// One element of a reply document, in document order; depth 0 is a child of the root.
struct ReplyField {
  int depth = 0;
  std::string name;
  std::string value;  // character data, CDATA sections joined; empty for an element with children
};

struct Reply {
  bool none = false;       // no reply: an empty body (or the platform's "success")
  bool encrypted = false;  // came in the signed envelope, whose signature verified
  std::string document;    // the reply document: decrypted, or the body as it came
  std::string msgType;
  std::vector<ReplyField> fields;
};

// Checks the answer to a message: status 200; then an empty body is no reply, an envelope with
// Encrypt must carry a MsgSignature over Token, TimeStamp, Nonce and Encrypt and decrypt to an
// XML message, and any other body must be an XML message itself (a message: root <xml> with a
// MsgType). Reads config::APIConfig. Fails with kHttpStatus, kBadSignature or kBadReply.
Failure checkReply(long status, std::string_view body, Reply& out);

// Checks the handshake's answer: status 200 and a body that is exactly `echostr`.
Failure checkEcho(long status, std::string_view body, std::string_view echostr);

// The reply for a person: its kind and form, then one line per element ("  MsgType: text").
std::string describeReply(const Reply& reply);

}  // namespace wxsim
