#include "message/in_msg.hpp"

#include <charconv>
#include <cstddef>
#include <pugixml.hpp>
#include <string>
#include <system_error>
#include <vector>

#include "message/message_encrypt.hpp"

namespace message {
namespace {

// Character data and CDATA, entities of the five predefined kinds and character references
// decoded, line ends normalised, blank-only text kept. DOCTYPEs are skipped unread (no
// parse_doctype), so no entity is ever declared or expanded; parsing is linear in the input.
constexpr unsigned kParseOptions =
    pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol | pugi::parse_ws_pcdata;

// Appended where a broken document is cut; it becomes a child of the innermost element still
// open at that point, which tells which elements never ended.
constexpr char kMarker[] = "<_/>";
constexpr std::size_t kMaxCutTries = 8;
// Only the top of the open chain matters: no record is nested deeper than this.
constexpr std::size_t kOpenDepthKept = 8;

}  // namespace

// A parsed document that knows which elements were still open where it stopped being
// well-formed. A reader that meets such an element stops there, as a decoder reading the text
// in order would: elements that ended before the fault count, the rest do not.
class XmlDocument::Tree {
 public:
  explicit Tree(std::string_view xml) {
    xml = xml.substr(0, xml.find('\0'));  // a NUL byte is itself a fault; nothing after it counts
    pugi::xml_parse_result r = load(xml);
    if (r) return;
    for (std::size_t cut : cutPoints(xml, r)) {
      if (loadPrefix(xml, cut)) return;
    }
    // No clean cut found (pathological input): count every element on the last path as open.
    load(xml);
    open_.clear();
    for (pugi::xml_node n = doc_.last_child(); n && open_.size() < kOpenDepthKept;
         n = n.last_child()) {
      if (n.type() == pugi::node_element) open_.push_back(n);
    }
  }

  pugi::xml_node root() const { return doc_.document_element(); }

  bool complete(pugi::xml_node e) const {
    for (const pugi::xml_node& o : open_) {
      if (o == e) return false;
    }
    return true;
  }

 private:
  pugi::xml_parse_result load(std::string_view text) {
    return doc_.load_buffer(text.data(), text.size(), kParseOptions, pugi::encoding_utf8);
  }

  // Where the faulty markup may begin: the end of the text when only end tags are missing, else
  // the nearest '<' at or before the fault, then earlier ones (a '<' may sit inside an
  // attribute value or a comment of the faulty markup).
  static std::vector<std::size_t> cutPoints(std::string_view xml, const pugi::xml_parse_result& r) {
    std::vector<std::size_t> cuts;
    auto offset = static_cast<std::size_t>(r.offset);
    if (r.status == pugi::status_end_element_mismatch && offset + 1 >= xml.size()) {
      cuts.push_back(xml.size());
    }
    std::size_t from = std::min(offset, xml.empty() ? 0 : xml.size() - 1);
    while (cuts.size() < kMaxCutTries && !xml.empty()) {
      std::size_t lt = xml.rfind('<', from);
      if (lt == std::string_view::npos) break;
      cuts.push_back(lt);
      if (lt == 0) break;
      from = lt - 1;
    }
    return cuts;
  }

  // Parses text[0, cut) with the marker appended; true when the marker landed right at the cut,
  // i.e. the prefix is a sequence of whole markup. Records the marker's open ancestors.
  bool loadPrefix(std::string_view xml, std::size_t cut) {
    std::string text(xml.substr(0, cut));
    text += kMarker;
    load(text);
    pugi::xml_node last = doc_;
    while (last.last_child()) last = last.last_child();
    if (last.type() != pugi::node_element || std::string_view(last.name()) != "_" ||
        last.offset_debug() != static_cast<std::ptrdiff_t>(cut + 1)) {
      return false;
    }
    std::vector<pugi::xml_node> chain;
    for (pugi::xml_node n = last.parent(); n && n.type() == pugi::node_element; n = n.parent()) {
      chain.push_back(n);
    }
    const auto kept = static_cast<std::ptrdiff_t>(std::min(chain.size(), kOpenDepthKept));
    open_.assign(chain.rbegin(), chain.rbegin() + kept);
    return true;
  }

  pugi::xml_document doc_;
  std::vector<pugi::xml_node> open_;  // outermost first
};

XmlDocument::XmlDocument(std::string_view xml) : tree_(std::make_unique<Tree>(xml)) {}
XmlDocument::~XmlDocument() = default;

namespace {

using Document = XmlDocument::Tree;

enum class Step { next, stop };

// An element's own text: its character data and CDATA sections in order, untrimmed; text of
// nested elements is not part of it.
std::string ownText(pugi::xml_node e) {
  std::string s;
  for (pugi::xml_node c = e.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) s += c.value();
  }
  return s;
}

// Optional sign and decimal digits, within signed 64 bits.
bool parseInteger(std::string_view s, std::int64_t& out) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return false;
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size()) return false;
  out = v;
  return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// [sign] (digits [. digits] | . digits) [(e|E) [sign] digits]
bool isDecimalLiteral(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t from = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    return i - from;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t mantissa = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// For a literal out of double's range: true when it is too large (not merely too small). The
// value is about 10^(magnitude + exponent), so the sign of that sum decides.
bool overflows(std::string_view s) {
  std::size_t i = (s.front() == '+' || s.front() == '-') ? 1 : 0;
  std::int64_t magnitude = 0;
  bool significant = false;
  bool fraction = false;
  for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
    if (s[i] == '.') {
      fraction = true;
      continue;
    }
    significant = significant || s[i] != '0';
    if (!fraction && significant) ++magnitude;
    if (fraction && !significant) --magnitude;
  }
  std::int64_t exponent = 0;
  if (i < s.size()) {
    ++i;  // past 'e'
    const bool negative = s[i] == '-';
    if (s[i] == '+' || s[i] == '-') ++i;
    for (; i < s.size() && exponent < 1'000'000'000; ++i) exponent = exponent * 10 + (s[i] - '0');
    if (negative) exponent = -exponent;
  }
  return magnitude + exponent > 0;
}

// A decimal floating literal, no blanks, no "inf"/"nan"/hex. Too small a value reads as zero.
bool parseReal(std::string_view s, double& out) {
  if (!isDecimalLiteral(s)) return false;
  std::string_view body = s.front() == '+' ? s.substr(1) : s;
  double v = 0;
  auto [end, ec] =
      std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    if (overflows(body)) return false;
    v = body.front() == '-' ? -0.0 : 0.0;
  } else if (ec != std::errc{} || end != body.data() + body.size()) {
    return false;
  }
  out = v;
  return true;
}

// Reads fields of one document in document order; every step says whether to go on.
class Reader {
 public:
  explicit Reader(const Document& doc) : doc_(doc) {}

  // Offers each child element of `parent` to visit(name, element) in order, until one stops.
  template <typename Visit>
  Step fields(pugi::xml_node parent, Visit&& visit) const {
    for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_element) continue;
      if (visit(std::string_view(c.name()), c) == Step::stop) return Step::stop;
    }
    return Step::next;
  }

  // A nested record: its fields are read even when the element never ends, then reading stops.
  template <typename Visit>
  Step record(pugi::xml_node e, Visit&& visit) const {
    if (fields(e, visit) == Step::stop || !doc_.complete(e)) return Step::stop;
    return Step::next;
  }

  Step text(pugi::xml_node e, std::string& out) const {
    if (!doc_.complete(e)) return Step::stop;
    out = ownText(e);
    return Step::next;
  }

  Step integer(pugi::xml_node e, std::int64_t& out) const {
    if (!doc_.complete(e) || !parseInteger(ownText(e), out)) return Step::stop;
    return Step::next;
  }

  Step real(pugi::xml_node e, double& out) const {
    if (!doc_.complete(e) || !parseReal(ownText(e), out)) return Step::stop;
    return Step::next;
  }

 private:
  const Document& doc_;
};

template <typename Visit>
void readFrom(const Document& doc, Visit& visit) {
  Reader r(doc);
  r.fields(doc.root(), [&](std::string_view name, pugi::xml_node e) { return visit(r, name, e); });
}

// Offers the root's children of the parsed document to visit(reader, name, element).
template <typename Visit>
void readRoot(const XmlDocument& doc, Visit&& visit) {
  readFrom(doc.tree(), visit);
}

Step readScanCodeInfo(const Reader& r, pugi::xml_node e, ScanCodeInfo& info) {
  return r.record(e, [&](std::string_view name, pugi::xml_node f) {
    if (name == "ScanType") return r.text(f, info.ScanType);
    if (name == "ScanResult") return r.text(f, info.ScanResult);
    return Step::next;
  });
}

// Each lower-case <item> adds one entry; an entry whose element never ends is dropped.
Step readPicList(const Reader& r, pugi::xml_node e, PicList& list) {
  return r.record(e, [&](std::string_view name, pugi::xml_node f) {
    if (name != "item") return Step::next;
    PicItem& item = list.Item.emplace_back();
    Step s = r.record(f, [&](std::string_view field, pugi::xml_node g) {
      return field == "PicMd5Sum" ? r.text(g, item.PicMd5Sum) : Step::next;
    });
    if (s == Step::stop) list.Item.pop_back();
    return s;
  });
}

Step readSendPicsInfo(const Reader& r, pugi::xml_node e, SendPicsInfo& info) {
  return r.record(e, [&](std::string_view name, pugi::xml_node f) {
    if (name == "Count") return r.integer(f, info.Count);
    if (name == "PicList") return readPicList(r, f, info.PicList);
    return Step::next;
  });
}

}  // namespace

EncryptedMsg readEncryptedMsg(const XmlDocument& xml) {
  EncryptedMsg m;
  readRoot(xml, [&](const Reader& r, std::string_view name, pugi::xml_node e) {
    if (name == "ToUserName") return r.text(e, m.ToUserName);
    if (name == "Encrypt") return r.text(e, m.Encrypt);
    return Step::next;
  });
  return m;
}

CommonHeader readCommonHeader(const XmlDocument& xml) {
  CommonHeader m;
  readRoot(xml, [&](const Reader& r, std::string_view name, pugi::xml_node e) {
    if (name == "ToUserName") return r.text(e, m.ToUserName);
    if (name == "FromUserName") return r.text(e, m.FromUserName);
    if (name == "CreateTime") return r.integer(e, m.CreateTime);
    if (name == "MsgType") return r.text(e, m.MsgType);
    return Step::next;
  });
  return m;
}

TextMsg readTextMsg(const XmlDocument& xml) {
  TextMsg m;
  readRoot(xml, [&](const Reader& r, std::string_view name, pugi::xml_node e) {
    if (name == "Content") return r.text(e, m.Content);
    if (name == "MsgId") return r.integer(e, m.MsgId);
    return Step::next;
  });
  return m;
}

PicMsg readPicMsg(const XmlDocument& xml) {
  PicMsg m;
  readRoot(xml, [&](const Reader& r, std::string_view name, pugi::xml_node e) {
    if (name == "PicUrl") return r.text(e, m.PicUrl);
    if (name == "MediaId") return r.text(e, m.MediaId);
    if (name == "MsgId") return r.integer(e, m.MsgId);
    return Step::next;
  });
  return m;
}

VoiceMsg readVoiceMsg(const XmlDocument& xml) {
  VoiceMsg m;
  readRoot(xml, [&](const Reader& r, std::string_view name, pugi::xml_node e) {
    if (name == "MediaId") return r.text(e, m.MediaId);
    if (name == "Format") return r.text(e, m.Format);
    if (name == "MsgId") return r.integer(e, m.MsgId);
    if (name == "Recognition") return r.text(e, m.Recognition);
    return Step::next;
  });
  return m;
}

namespace {
// Video and short video messages share their fields.
template <typename Msg>
Msg readVideoFields(const XmlDocument& xml) {
  Msg m;
  readRoot(xml, [&](const Reader& r, std::string_view name, pugi::xml_node e) {
    if (name == "MediaId") return r.text(e, m.MediaId);
    if (name == "ThumbMediaId") return r.text(e, m.ThumbMediaId);
    if (name == "MsgId") return r.integer(e, m.MsgId);
    return Step::next;
  });
  return m;
}
}  // namespace

VideoMsg readVideoMsg(const XmlDocument& xml) { return readVideoFields<VideoMsg>(xml); }

ShortVideoMsg readShortVideoMsg(const XmlDocument& xml) {
  return readVideoFields<ShortVideoMsg>(xml);
}

LocationMsg readLocationMsg(const XmlDocument& xml) {
  LocationMsg m;
  readRoot(xml, [&](const Reader& r, std::string_view name, pugi::xml_node e) {
    if (name == "Location_X") return r.real(e, m.Location_X);
    if (name == "Location_Y") return r.real(e, m.Location_Y);
    if (name == "Scale") return r.integer(e, m.Scale);
    if (name == "Label") return r.text(e, m.Label);
    if (name == "MsgId") return r.integer(e, m.MsgId);
    return Step::next;
  });
  return m;
}

LinkMsg readLinkMsg(const XmlDocument& xml) {
  LinkMsg m;
  readRoot(xml, [&](const Reader& r, std::string_view name, pugi::xml_node e) {
    if (name == "Title") return r.text(e, m.Title);
    if (name == "Description") return r.text(e, m.Description);
    if (name == "Url") return r.text(e, m.Url);
    if (name == "MsgId") return r.integer(e, m.MsgId);
    return Step::next;
  });
  return m;
}

EventMsg readEventMsg(const XmlDocument& xml) {
  EventMsg m;
  readRoot(xml, [&](const Reader& r, std::string_view name, pugi::xml_node e) {
    if (name == "Event") return r.text(e, m.Event);
    if (name == "EventKey") return r.text(e, m.EventKey);
    if (name == "Ticket") return r.text(e, m.Ticket);
    if (name == "Latitude") return r.real(e, m.Latitude);
    if (name == "Longitude") return r.real(e, m.Longitude);
    if (name == "Precision") return r.real(e, m.Precision);
    if (name == "KfAccount") return r.text(e, m.KfAccount);
    if (name == "CloseType") return r.text(e, m.CloseType);
    if (name == "ScanCodeInfo") return readScanCodeInfo(r, e, m.ScanCodeInfo);
    if (name == "SendPicsInfo") return readSendPicsInfo(r, e, m.SendPicsInfo);
    return Step::next;
  });
  return m;
}

// The readers of a text parse it for the one read.
EncryptedMsg readEncryptedMsg(std::string_view xml) { return readEncryptedMsg(XmlDocument(xml)); }
CommonHeader readCommonHeader(std::string_view xml) { return readCommonHeader(XmlDocument(xml)); }
TextMsg readTextMsg(std::string_view xml) { return readTextMsg(XmlDocument(xml)); }
PicMsg readPicMsg(std::string_view xml) { return readPicMsg(XmlDocument(xml)); }
VoiceMsg readVoiceMsg(std::string_view xml) { return readVoiceMsg(XmlDocument(xml)); }
VideoMsg readVideoMsg(std::string_view xml) { return readVideoMsg(XmlDocument(xml)); }
ShortVideoMsg readShortVideoMsg(std::string_view xml) {
  return readShortVideoMsg(XmlDocument(xml));
}
LocationMsg readLocationMsg(std::string_view xml) { return readLocationMsg(XmlDocument(xml)); }
LinkMsg readLinkMsg(std::string_view xml) { return readLinkMsg(XmlDocument(xml)); }
EventMsg readEventMsg(std::string_view xml) { return readEventMsg(XmlDocument(xml)); }

std::string decryptToXML(std::string_view raw, const Account& account) {
  EncryptedMsg envelope = readEncryptedMsg(raw);
  if (envelope.Encrypt.empty()) return {};
  return decode(envelope.Encrypt, account);
}

}  // namespace message
