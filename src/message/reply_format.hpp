#pragma once
// The passive replies and the signed envelope of a text reply, in one place. Templates are fmt
// format strings; every value placed in a CDATA section is written by cdata() in out_msg.cpp,
// which splits an embedded "]]>" across two sections.
#include <string_view>

namespace message::reply_format {

// Values: ToUserName, FromUserName, CreateTime, the text. Lines after the first start with one
// blank; no line feed after the closing tag.
inline constexpr char kText[] =
    "<xml>\n"
    " <ToUserName><![CDATA[{}]]></ToUserName>\n"
    " <FromUserName><![CDATA[{}]]></FromUserName>\n"
    " <CreateTime>{}</CreateTime>\n"
    " <MsgType><![CDATA[text]]></MsgType>\n"
    " <Content><![CDATA[{}]]></Content>\n"
    " </xml>";

// Values: ToUserName, FromUserName, CreateTime, the media id.
inline constexpr char kImage[] =
    "<xml>\n"
    "<ToUserName><![CDATA[{}]]></ToUserName>\n"
    "<FromUserName><![CDATA[{}]]></FromUserName>\n"
    "<CreateTime>{}</CreateTime>\n"
    "<MsgType><![CDATA[image]]></MsgType>\n"
    "<Image>\n"
    "<MediaId><![CDATA[{}]]></MediaId>\n"
    "</Image>\n"
    "</xml>";

inline constexpr char kVoice[] =
    "<xml>\n"
    "<ToUserName><![CDATA[{}]]></ToUserName>\n"
    "<FromUserName><![CDATA[{}]]></FromUserName>\n"
    "<CreateTime>{}</CreateTime>\n"
    "<MsgType><![CDATA[voice]]></MsgType>\n"
    "<Voice>\n"
    "<MediaId><![CDATA[{}]]></MediaId>\n"
    "</Voice>\n"
    "</xml>";

// Values: ToUserName, FromUserName, CreateTime, media id, title, description. "</Video> " keeps
// its blank before the line feed.
inline constexpr char kVideo[] =
    "<xml>\n"
    "<ToUserName><![CDATA[{}]]></ToUserName>\n"
    "<FromUserName><![CDATA[{}]]></FromUserName>\n"
    "<CreateTime>{}</CreateTime>\n"
    "<MsgType><![CDATA[video]]></MsgType>\n"
    "<Video>\n"
    "<MediaId><![CDATA[{}]]></MediaId>\n"
    "<Title><![CDATA[{}]]></Title>\n"
    "<Description><![CDATA[{}]]></Description>\n"
    "</Video> \n"
    "</xml>";

// The platform's other passive replies, in the layout of the media replies (no leading blanks).
// Values: ToUserName, FromUserName, CreateTime, title, description, music URL, high-quality
// music URL, thumbnail media id.
inline constexpr char kMusic[] =
    "<xml>\n"
    "<ToUserName><![CDATA[{}]]></ToUserName>\n"
    "<FromUserName><![CDATA[{}]]></FromUserName>\n"
    "<CreateTime>{}</CreateTime>\n"
    "<MsgType><![CDATA[music]]></MsgType>\n"
    "<Music>\n"
    "<Title><![CDATA[{}]]></Title>\n"
    "<Description><![CDATA[{}]]></Description>\n"
    "<MusicUrl><![CDATA[{}]]></MusicUrl>\n"
    "<HQMusicUrl><![CDATA[{}]]></HQMusicUrl>\n"
    "<ThumbMediaId><![CDATA[{}]]></ThumbMediaId>\n"
    "</Music>\n"
    "</xml>";

// News: the head (ToUserName, FromUserName, CreateTime, the article count), one item per
// article (title, description, picture URL, link URL), then the tail.
inline constexpr char kNewsHead[] =
    "<xml>\n"
    "<ToUserName><![CDATA[{}]]></ToUserName>\n"
    "<FromUserName><![CDATA[{}]]></FromUserName>\n"
    "<CreateTime>{}</CreateTime>\n"
    "<MsgType><![CDATA[news]]></MsgType>\n"
    "<ArticleCount>{}</ArticleCount>\n"
    "<Articles>\n";
inline constexpr char kNewsItem[] =
    "<item>\n"
    "<Title><![CDATA[{}]]></Title>\n"
    "<Description><![CDATA[{}]]></Description>\n"
    "<PicUrl><![CDATA[{}]]></PicUrl>\n"
    "<Url><![CDATA[{}]]></Url>\n"
    "</item>\n";
inline constexpr char kNewsTail[] =
    "</Articles>\n"
    "</xml>";

// Hands the follower to the customer-service staff. Values: ToUserName, FromUserName,
// CreateTime; kTransferTo also names the agent account that takes the follower.
inline constexpr char kTransfer[] =
    "<xml>\n"
    "<ToUserName><![CDATA[{}]]></ToUserName>\n"
    "<FromUserName><![CDATA[{}]]></FromUserName>\n"
    "<CreateTime>{}</CreateTime>\n"
    "<MsgType><![CDATA[transfer_customer_service]]></MsgType>\n"
    "</xml>";
inline constexpr char kTransferTo[] =
    "<xml>\n"
    "<ToUserName><![CDATA[{}]]></ToUserName>\n"
    "<FromUserName><![CDATA[{}]]></FromUserName>\n"
    "<CreateTime>{}</CreateTime>\n"
    "<MsgType><![CDATA[transfer_customer_service]]></MsgType>\n"
    "<TransInfo>\n"
    "<KfAccount><![CDATA[{}]]></KfAccount>\n"
    "</TransInfo>\n"
    "</xml>";

// The signed envelope: five fixed pieces around four values (the base64 cipher text, the
// signature, the time stamp, the nonce); no line feeds, no CDATA.
inline constexpr std::string_view kSignedPieces[5] = {"<xml><Encrypt>", "</Encrypt><MsgSignature>",
                                                      "</MsgSignature><TimeStamp>",
                                                      "</TimeStamp><Nonce>", "</Nonce></xml>"};

// CDATA's end marker, and what replaces it inside a value: the first section ends after the
// two brackets, the next begins with the angle bracket.
inline constexpr char kCdataEnd[] = "]]>";
inline constexpr char kCdataEndSplit[] = "]]]]><![CDATA[>";

inline constexpr char kErrEmptyText[] = "Empty text body or Empty destination";

}  // namespace message::reply_format
