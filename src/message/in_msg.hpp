#pragma once
// Inbound message records: the encrypted envelope the platform POSTs, the common header of every
// decrypted message, the eight body records, and InWechatMsg, the in-process message that
// carries one message from the callback handler through the session manager to the user's
// worker and brings the reply text back.
//
// The readers take a whole XML document and never fail: a field is filled from the child of
// the root element with exactly its name (CDATA included, untrimmed); absent elements leave
// texts empty and numbers zero. Reading stops at the first number element whose text is not a
// plain decimal number, or where the document stops being well-formed; fields read before that
// keep their values. DOCTYPEs and entity declarations are never expanded. All readers are pure
// and safe to run on any number of threads at once.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "message/account.hpp"

namespace message {

struct EncryptedMsg {
  std::string ToUserName;
  std::string Encrypt;  // base64 cipher text of the real message
};

struct CommonHeader {
  std::string ToUserName;
  std::string FromUserName;  // the sender's OpenID, key of the user's session
  std::int64_t CreateTime = 0;
  std::string MsgType;
};

struct TextMsg {
  std::string Content;
  std::int64_t MsgId = 0;
};
struct PicMsg {
  std::string PicUrl;
  std::string MediaId;
  std::int64_t MsgId = 0;
};
struct VoiceMsg {
  std::string MediaId;
  std::string Format;
  std::int64_t MsgId = 0;
  std::string Recognition;  // the platform's speech recognition of the voice
};
struct VideoMsg {
  std::string MediaId;
  std::string ThumbMediaId;
  std::int64_t MsgId = 0;
};
struct ShortVideoMsg {
  std::string MediaId;
  std::string ThumbMediaId;
  std::int64_t MsgId = 0;
};
struct LocationMsg {
  double Location_X = 0;  // latitude
  double Location_Y = 0;  // longitude
  std::int64_t Scale = 0;
  std::string Label;
  std::int64_t MsgId = 0;
};
struct LinkMsg {
  std::string Title;
  std::string Description;
  std::string Url;
  std::int64_t MsgId = 0;
};

struct ScanCodeInfo {
  std::string ScanType;
  std::string ScanResult;
};
struct PicItem {
  std::string PicMd5Sum;
};
struct PicList {
  std::vector<PicItem> Item;  // one entry per lower-case <item>, in document order
};
struct SendPicsInfo {
  std::int64_t Count = 0;
  message::PicList PicList;  // qualified: the member shares the type's name
};
struct EventMsg {
  std::string Event;
  std::string EventKey;
  std::string Ticket;
  double Latitude = 0;
  double Longitude = 0;
  double Precision = 0;
  std::string KfAccount;
  std::string CloseType;
  message::ScanCodeInfo ScanCodeInfo;
  message::SendPicsInfo SendPicsInfo;
};

// The body: empty, or one of the eight records.
using MsgBody = std::variant<std::monostate, TextMsg, PicMsg, VoiceMsg, VideoMsg, ShortVideoMsg,
                             LocationMsg, LinkMsg, EventMsg>;

// The reply queue of one message: capacity 1, so the worker's send (try_send) never waits; the
// callback handler waiting on it is resumed on its own loop. It carries exactly one text, so its
// buffer is a single slot.
using ReplyChannel = base::OneValueChannel<std::string>;

struct InWechatMsg {
  CommonHeader header;
  MsgBody body;
  std::shared_ptr<ReplyChannel> instantResponse;  // shared by every copy of the message
};

// One XML document, parsed once, for the readers below: a message read field by field (the
// header, then the body its type selects) is parsed only here. Keeps no reference to the text.
class XmlDocument {
 public:
  explicit XmlDocument(std::string_view xml);
  ~XmlDocument();
  XmlDocument(const XmlDocument&) = delete;
  XmlDocument& operator=(const XmlDocument&) = delete;

  class Tree;  // the parsed tree, for the readers
  const Tree& tree() const { return *tree_; }

 private:
  std::unique_ptr<Tree> tree_;
};

// Each reader takes the text (parsed for that one read) or a document parsed before.
EncryptedMsg readEncryptedMsg(std::string_view xml);
EncryptedMsg readEncryptedMsg(const XmlDocument& doc);
CommonHeader readCommonHeader(std::string_view xml);
CommonHeader readCommonHeader(const XmlDocument& doc);
TextMsg readTextMsg(std::string_view xml);
TextMsg readTextMsg(const XmlDocument& doc);
PicMsg readPicMsg(std::string_view xml);
PicMsg readPicMsg(const XmlDocument& doc);
VoiceMsg readVoiceMsg(std::string_view xml);
VoiceMsg readVoiceMsg(const XmlDocument& doc);
VideoMsg readVideoMsg(std::string_view xml);
VideoMsg readVideoMsg(const XmlDocument& doc);
ShortVideoMsg readShortVideoMsg(std::string_view xml);
ShortVideoMsg readShortVideoMsg(const XmlDocument& doc);
LocationMsg readLocationMsg(std::string_view xml);
LocationMsg readLocationMsg(const XmlDocument& doc);
LinkMsg readLinkMsg(std::string_view xml);
LinkMsg readLinkMsg(const XmlDocument& doc);
EventMsg readEventMsg(std::string_view xml);
EventMsg readEventMsg(const XmlDocument& doc);

// The decrypted message inside a POSTed envelope, or the empty text when the body has no usable
// Encrypt element or does not decrypt. Logs nothing.
std::string decryptToXML(std::string_view raw, const Account& account);

}  // namespace message
