/*
 * Judges the server's answer to a simulated message or handshake and lays an accepted reply out as
 * text. An answer passes through a chain of checks, each returning a Failure, and the first one
 * that is set ends the chain with its own exit status. For a message that means HTTP status, XML
 * parse, then for an envelope the signature, decryption and a second parse, and last the
 * flattening into fields. Opening an envelope reads the Token from config::APIConfig and the key
 * material from account(), so both must be loaded beforehand.
 */
#include "reply_check.hpp"

#include <pugixml.hpp>

#include "account.hpp"
#include "config/config.hpp"
#include "message/message_encrypt.hpp"
#include "message/out_msg.hpp"

namespace wxsim {

namespace {

constexpr std::size_t kShownBodyBytes = 200;

Failure badReply(std::string text) { return {kBadReply, std::move(text)}; }

// The start of a body for an error text, on one line.
std::string excerpt(std::string_view body) {
  // substr stops at the body's end, so a short body is taken whole. A body of exactly 200 bytes
  // gets no dots, one of 201 does.
  std::string out(body.substr(0, kShownBodyBytes));
  for (char& c : out) {
    // Without the cast, a platform with signed char would see UTF-8 bytes from 0x80 up as negative
    // and blank them too.
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return body.size() > kShownBodyBytes ? out + "..." : out;
}

Failure checkStatus(long status, std::string_view body) {
  // An empty Failure has status kOk and converts to false, which is what the callers' "if (auto f
  // = ...) return f" relies on.
  if (status == 200) return {};
  std::string text = "the server answered HTTP " + std::to_string(status);
  if (status == 401) text += " (it refused the URL signature: is the Token the server's?)";
  if (!body.empty()) text += ": " + excerpt(body);
  return {kHttpStatus, text};
}

// Character data of an element, CDATA sections joined (a text holding "]]>" spans two).
std::string textOf(pugi::xml_node node) {
  std::string out;
  for (pugi::xml_node child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      out += child.value();
    }
  }
  return out;
}

// Appends the element before descending into it, which keeps the list in document order. An Image
// holding a MediaId of "x" gives {0, "Image", ""} and then {1, "MediaId", "x"}.
void collectFields(pugi::xml_node parent, int depth, std::vector<ReplyField>& out) {
  for (pugi::xml_node child : parent.children()) {
    if (child.type() != pugi::node_element) continue;
    bool hasElements = static_cast<bool>(
        child.find_child([](pugi::xml_node n) { return n.type() == pugi::node_element; }));
    out.push_back({depth, child.name(), hasElements ? "" : textOf(child)});
    if (hasElements) collectFields(child, depth + 1, out);
  }
}

// Shared by the outer body and the decrypted text; `what` tells the two apart in the error. The
// buffer is copied by load_buffer, so `text` need not outlive the call.
Failure parse(std::string_view text, std::string_view what, pugi::xml_document& doc) {
  pugi::xml_parse_result parsed = doc.load_buffer(text.data(), text.size());
  if (!parsed) {
    return badReply(std::string(what) + " is not XML (" + parsed.description() + " at byte " +
                    std::to_string(parsed.offset) + "): " + excerpt(text));
  }
  std::string root = doc.document_element().name();
  if (root != "xml") return badReply(std::string(what) + " has the root <" + root + ">, not <xml>");
  return {};
}

// Verifies and decrypts the signed envelope `doc` into the reply document.
Failure openEnvelope(const pugi::xml_document& doc, std::string& document) {
  pugi::xml_node root = doc.document_element();
  std::string encrypt = textOf(root.child("Encrypt"));
  std::string given = textOf(root.child("MsgSignature"));
  std::string expected =
      message::getSignature(config::APIConfig.Token, textOf(root.child("TimeStamp")),
                            textOf(root.child("Nonce")), encrypt);
  // Tested separately so that an absent signature is not reported as a wrong one.
  if (given.empty()) return {kBadSignature, "the encrypted reply has no MsgSignature"};
  if (!message::signaturesEqual(given, expected)) {
    return {kBadSignature, "the reply's MsgSignature " + excerpt(given) +
                               " does not verify (expected " + expected +
                               " from Token, TimeStamp, Nonce and Encrypt)"};
  }
  // Reached only once the signature matches, so a wrong Token shows up as kBadSignature and not as
  // a decryption failure. An empty result is taken as failure.
  document = message::decode(encrypt, account());
  if (document.empty()) {
    return badReply(
        "the reply's Encrypt does not decrypt with the account's EncodingAESKey "
        "and Appid");
  }
  return {};
}

}  // namespace

Failure checkReply(long status, std::string_view body, Reply& out) {
  if (auto f = checkStatus(status, body)) return f;
  // Clears what an earlier reply left in `out`. After a failed status `out` is untouched; after a
  // later failure it may be partly filled.
  out = Reply{};
  // The match is exact: "success" with a trailing newline goes on to the XML parser and fails
  // there.
  if (body.empty() || body == "success") {
    out.none = true;
    out.document = body;
    return {};
  }
  pugi::xml_document doc;
  if (auto f = parse(body, "the reply", doc)) return f;
  out.document = body;
  if (doc.document_element().child("Encrypt")) {
    if (auto f = openEnvelope(doc, out.document)) return f;
    out.encrypted = true;
    doc.reset();
    if (auto f = parse(out.document, "the decrypted reply", doc)) return f;
  }
  // Fetched only after the second parse, because handles into the envelope's tree are invalid once
  // that tree is dropped.
  pugi::xml_node root = doc.document_element();
  if (!root.child("MsgType")) return badReply("the reply has no MsgType: " + excerpt(body));
  out.msgType = textOf(root.child("MsgType"));
  collectFields(root, 0, out.fields);
  return {};
}

Failure checkEcho(long status, std::string_view body, std::string_view echostr) {
  if (auto f = checkStatus(status, body)) return f;
  // Compared byte for byte, so even an added line break fails.
  if (body != echostr) {
    return badReply("the handshake's answer is not the echostr " + std::string(echostr) + ": \"" +
                    excerpt(body) + "\"");
  }
  return {};
}

std::string describeReply(const Reply& reply) {
  if (reply.none) {
    return reply.document.empty() ? "reply: none (empty body)\n" : "reply: none (\"success\")\n";
  }
  std::string out = "reply: " + reply.msgType +
                    (reply.encrypted ? " (encrypted, signature verified)\n" : " (plain XML)\n");
  for (const ReplyField& f : reply.fields) {
    // A MediaId at depth 1 gets four spaces and "MediaId:", 12 characters; further lines of its
    // value are then indented by 13, the extra one matching the space after the colon.
    std::string label = std::string(2 + 2 * f.depth, ' ') + f.name + ":";
    out += label;
    if (!f.value.empty()) {
      // Lines after the first of a value line up under its first character.
      std::string continuation = "\n" + std::string(label.size() + 1, ' ');
      out += " ";
      for (char c : f.value) {
        if (c == '\n') {
          out += continuation;
        } else {
          out += c;
        }
      }
    }
    out += "\n";
  }
  return out;
}

}  // namespace wxsim
