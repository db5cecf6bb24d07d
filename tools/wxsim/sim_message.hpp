#pragma once
// The messages wxsim can send, as a table of kinds, and the builder of their plain XML documents
// in the platform's layout: header elements first, then the kind's elements in the platform's
// order, texts in CDATA, numbers bare.
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wxsim {

enum class FieldType { Text, Integer, Decimal };

// One element of a message, filled from one command-line option.
struct Field {
  std::string_view option;   // option name without "--"
  std::string_view element;  // element name in the document
  std::string_view parent;   // enclosing element ("ScanCodeInfo"), or empty
  FieldType type;
  std::string_view valueName;  // for the help text: "TEXT", "ID", "N"
  std::string_view help;
  std::string_view list = {};  // non-empty: repeatable, each value one <item> of this list
};

// A message kind. Messages always carry every element (empty text or 0 when the option is left
// out) and a MsgId; an event carries only the elements whose options are given.
struct Kind {
  std::string_view command;  // the command, and for messages the MsgType
  std::string_view help;
  bool event;
  std::span<const Field> fields;
};

std::span<const Kind> kinds();
const Kind* findKind(std::string_view command);  // null when no kind has that command

// The values of one message, gathered by the command line.
struct MessageInput {
  const Kind* kind = nullptr;
  std::string eventName;  // Event, for the event kind
  std::string toUserName;
  std::string fromUserName;
  std::int64_t createTime = 0;
  std::string msgId;  // empty: a random one for messages, none for events
  std::map<std::string, std::vector<std::string>, std::less<>> values;  // option -> values
};

// The plain XML document of the message. Pure apart from the random MsgId.
std::string buildMessageXML(const MessageInput& in);

// The platform's POST body: the account name and the base64 cipher text of the message.
std::string buildEnvelope(std::string_view toUserName, std::string_view encrypt);

// `text` as one or more CDATA sections (an embedded "]]>" is split across two).
std::string cdata(std::string_view text);

}  // namespace wxsim
