/*
 * Holds the tables of message kinds and builds the XML documents from them. A kind's table drives
 * buildMessageXML: it walks the fields in order, asks valuesOf what to send for each, and writes a
 * single element or a list, opening and closing enclosing elements as the parent changes. Adding
 * an element is therefore mostly a matter of adding a row in the right place. buildEnvelope is
 * separate and wraps a cipher text made elsewhere.
 */
#include "sim_message.hpp"

#include <random>

namespace wxsim {

namespace {

using FT = FieldType;

// Columns follow the members of Field: option, element, parent, type, value name, help and, for
// repeatable options, the list. Row order is the order of elements in the document.
constexpr Field kTextFields[] = {
    {"content", "Content", "", FT::Text, "TEXT", "Content: what the user wrote"},
};
constexpr Field kImageFields[] = {
    {"pic-url", "PicUrl", "", FT::Text, "URL", "PicUrl: address of the picture"},
    {"media-id", "MediaId", "", FT::Text, "ID", "MediaId: the picture's media id"},
};
constexpr Field kVoiceFields[] = {
    {"media-id", "MediaId", "", FT::Text, "ID", "MediaId: the voice's media id"},
    {"format", "Format", "", FT::Text, "FORMAT", "Format: amr, speex, ..."},
    {"recognition", "Recognition", "", FT::Text, "TEXT", "Recognition: the speech recognised"},
};
constexpr Field kVideoFields[] = {
    {"media-id", "MediaId", "", FT::Text, "ID", "MediaId: the video's media id"},
    {"thumb-media-id", "ThumbMediaId", "", FT::Text, "ID", "ThumbMediaId: its thumbnail's id"},
};
// Option names need to be unique only within one kind: "lat" fills Location_X here but Latitude in
// an event.
constexpr Field kLocationFields[] = {
    {"lat", "Location_X", "", FT::Decimal, "DEGREES", "Location_X: latitude"},
    {"lng", "Location_Y", "", FT::Decimal, "DEGREES", "Location_Y: longitude"},
    {"scale", "Scale", "", FT::Integer, "N", "Scale: the map's zoom"},
    {"label", "Label", "", FT::Text, "TEXT", "Label: the place's name"},
};
constexpr Field kLinkFields[] = {
    {"title", "Title", "", FT::Text, "TEXT", "Title"},
    {"description", "Description", "", FT::Text, "TEXT", "Description"},
    {"link-url", "Url", "", FT::Text, "URL", "Url: the link's address"},
};
// Rows with the same parent must stay adjacent. A row with another parent between them would close
// the enclosing element and open it a second time.
constexpr Field kEventFields[] = {
    {"event-key", "EventKey", "", FT::Text, "KEY", "EventKey (qrscene_..., a menu key or URL)"},
    {"ticket", "Ticket", "", FT::Text, "TICKET", "Ticket of a scanned code"},
    {"lat", "Latitude", "", FT::Decimal, "DEGREES", "Latitude (LOCATION)"},
    {"lng", "Longitude", "", FT::Decimal, "DEGREES", "Longitude (LOCATION)"},
    {"precision", "Precision", "", FT::Decimal, "METRES", "Precision (LOCATION)"},
    {"kf-account", "KfAccount", "", FT::Text, "ACCOUNT",
     "KfAccount (kf_create_session, kf_close_session)"},
    {"close-type", "CloseType", "", FT::Text, "TYPE", "CloseType (kf_close_session)"},
    {"scan-type", "ScanType", "ScanCodeInfo", FT::Text, "TYPE",
     "ScanCodeInfo/ScanType (scancode_waitmsg)"},
    {"scan-result", "ScanResult", "ScanCodeInfo", FT::Text, "TEXT",
     "ScanCodeInfo/ScanResult (scancode_waitmsg)"},
    {"count", "Count", "SendPicsInfo", FT::Integer, "N",
     "SendPicsInfo/Count (default: how many --pic-md5)"},
    {"pic-md5", "PicMd5Sum", "SendPicsInfo", FT::Text, "MD5",
     "SendPicsInfo/PicList/item/PicMd5Sum; repeatable", "PicList"},
};

// Pointers from findKind and the span from kinds() refer to this table, which lasts for the whole
// run.
constexpr Kind kKinds[] = {
    {"text", "a text message", false, kTextFields},
    {"image", "a picture", false, kImageFields},
    {"voice", "a voice message", false, kVoiceFields},
    {"video", "a video", false, kVideoFields},
    {"shortvideo", "a short video", false, kVideoFields},
    {"location", "a shared position", false, kLocationFields},
    {"link", "a link", false, kLinkFields},
    {"event", "an event; NAME is its Event: subscribe, SCAN, CLICK, LOCATION, ...", true,
     kEventFields},
};

// Writes the content unescaped, so texts have to go through cdata first.
void appendElement(std::string& xml, std::string_view element, std::string_view content) {
  xml.append("<").append(element).append(">").append(content);
  xml.append("</").append(element).append(">\n");
}

void appendValue(std::string& xml, const Field& f, std::string_view value) {
  appendElement(xml, f.element, f.type == FieldType::Text ? cdata(value) : std::string(value));
}

// Wraps each value in its own item inside one list element and uses CDATA whatever the field's
// type.
void appendList(std::string& xml, const Field& f, const std::vector<std::string>& values) {
  xml.append("<").append(f.list).append(">\n");
  for (const auto& v : values) {
    xml.append("<item><").append(f.element).append(">").append(cdata(v));
    xml.append("</").append(f.element).append("></item>\n");
  }
  xml.append("</").append(f.list).append(">\n");
}

// The values to send for `f`: those given; else for a message an empty text or 0; else none.
std::vector<std::string> valuesOf(const MessageInput& in, const Field& f) {
  // A given value wins over the derived one: --count 5 with two --pic-md5 sends 5.
  if (auto it = in.values.find(f.option); it != in.values.end()) return it->second;
  // The platform always sends the picture count beside the list.
  if (f.option == "count") {
    // Three --pic-md5 give "3". With none, the count falls through to the event rule below and is
    // left out.
    if (auto it = in.values.find("pic-md5"); it != in.values.end()) {
      return {std::to_string(it->second.size())};
    }
  }
  if (in.kind->event) return {};
  // This is a list holding one empty string, not an empty list, so the element is still written,
  // with empty content.
  return {f.type == FieldType::Text ? "" : "0"};
}

std::string randomMsgId() {
  std::random_device device;
  // Two draws of the device fill the high and low halves of the 64-bit seed. The distribution
  // starts at 1 and runs to the largest int64, so the id is never zero or negative.
  std::mt19937_64 generator((std::uint64_t{device()} << 32) | device());
  return std::to_string(std::uniform_int_distribution<std::int64_t>(1)(generator));
}

}  // namespace

std::span<const Kind> kinds() { return kKinds; }

const Kind* findKind(std::string_view command) {
  for (const Kind& k : kKinds) {
    if (k.command == command) return &k;
  }
  return nullptr;
}

std::string cdata(std::string_view text) {
  std::string out = "<![CDATA[";
  // For "a]]>b" the first section ends up holding "a]]" and the second ">b". Neither contains the
  // terminator, and a parser that joins them gets the original text back.
  for (std::size_t at; (at = text.find("]]>")) != std::string_view::npos;) {
    out.append(text.substr(0, at)).append("]]]]><![CDATA[>");
    // Skips all three characters of the terminator, since they have just been written out; this
    // also moves the search forward so that the loop ends.
    text.remove_prefix(at + 3);
  }
  return out.append(text).append("]]>");
}

// Needs in.kind to be set; it is dereferenced without a test.
std::string buildMessageXML(const MessageInput& in) {
  std::string xml = "<xml>\n";
  appendElement(xml, "ToUserName", cdata(in.toUserName));
  appendElement(xml, "FromUserName", cdata(in.fromUserName));
  appendElement(xml, "CreateTime", std::to_string(in.createTime));
  appendElement(xml, "MsgType", cdata(in.kind->event ? "event" : in.kind->command));
  if (in.kind->event) appendElement(xml, "Event", cdata(in.eventName));
  std::string_view parent;  // the enclosing element now open, if any
  for (const Field& f : in.kind->fields) {
    std::vector<std::string> values = valuesOf(in, f);
    // Skipping before the parent is handled keeps an enclosing element from being opened when none
    // of its options were given.
    if (values.empty()) continue;
    // With --scan-type and --pic-md5 given, reaching the count closes ScanCodeInfo and opens
    // SendPicsInfo; the list that follows has the same parent and changes nothing.
    if (f.parent != parent) {
      if (!parent.empty()) xml.append("</").append(parent).append(">\n");
      if (!f.parent.empty()) xml.append("<").append(f.parent).append(">\n");
      parent = f.parent;
    }
    if (!f.list.empty()) {
      appendList(xml, f, values);
    } else {
      // Only the first value is used for a field that is not a list.
      appendValue(xml, f, values.front());
    }
  }
  // Closes a parent that lasted to the final row, as SendPicsInfo does in the event table.
  if (!parent.empty()) xml.append("</").append(parent).append(">\n");
  // An event gets a MsgId only when one was given; a message without one gets a random id, so two
  // builds of the same input differ.
  if (!in.msgId.empty() || !in.kind->event) {
    appendElement(xml, "MsgId", in.msgId.empty() ? randomMsgId() : in.msgId);
  }
  return xml + "</xml>";
}

// The account name stays readable outside the cipher text. No signature, timestamp or nonce is put
// in this body.
std::string buildEnvelope(std::string_view toUserName, std::string_view encrypt) {
  return "<xml><ToUserName>" + cdata(toUserName) + "</ToUserName><Encrypt>" + cdata(encrypt) +
         "</Encrypt></xml>";
}

}  // namespace wxsim
