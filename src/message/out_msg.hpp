#pragma once
// Passive replies (templates in reply_format.hpp) and the platform's SHA-1 signatures.
//
// BuildTextMsg fills the text template, encrypts it (Encode) and wraps it in the signed
// envelope; the media builders return plain XML. The sender is the account's publicAccountID,
// the signature key its token; CreateTime and the time stamp come from base::nowUnix32(). Every
// function is safe to call from any number of threads at once.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "message/account.hpp"

namespace message {

struct TextReply {
  std::string xml;    // the signed envelope; empty on error
  std::string error;  // empty, or "Empty text body or Empty destination"
};

// A text reply to the user `ToUserName`; fails only when `txt` or `ToUserName` is empty.
TextReply buildTextMsg(std::string_view ToUserName, std::string_view txt, const Account& account);

struct SignedMsg {
  std::string xml;  // <xml><Encrypt>..</Encrypt><MsgSignature>..</MsgSignature>...</xml>
  std::int32_t timestamp = 0;
  std::int32_t nonce = 0;  // 0 .. 2^31-1, from the process-wide generator
  std::string signature;   // 40 lower-case hex digits
};

// Signs the base64 cipher text `content` with `token`, the current time and a fresh nonce.
SignedMsg signMsg(std::string_view content, std::string_view token);

// SHA-1 over the four texts sorted byte-wise and joined; 40 lower-case hex digits.
std::string getSignature(std::string_view token, std::string_view timestamp, std::string_view nonce,
                         std::string_view content);

// The callback URL's signature: the same digest over token, timestamp and nonce.
std::string urlSignature(std::string_view token, std::string_view timestamp,
                         std::string_view nonce);

// Compares two signatures in time that does not depend on where they differ.
bool signaturesEqual(std::string_view a, std::string_view b);

// Media replies referring to media the platform already holds. No argument is checked; an
// empty one gives an empty CDATA section.
std::string buildPicMsg(std::string_view ToUserName, std::string_view mediaID,
                        const Account& account);
std::string buildVoiceMsg(std::string_view ToUserName, std::string_view mediaID,
                          const Account& account);
std::string buildVideoMsg(std::string_view ToUserName, std::string_view mediaID,
                          std::string_view title, std::string_view description,
                          const Account& account);

// The platform's further passive replies, plain XML like the media replies.
std::string buildMusicMsg(std::string_view ToUserName, std::string_view title,
                          std::string_view description, std::string_view musicURL,
                          std::string_view hqMusicURL, std::string_view thumbMediaID,
                          const Account& account);

struct NewsArticle {
  std::string Title;
  std::string Description;
  std::string PicUrl;  // the picture shown with the article
  std::string Url;     // where a tap on the article leads
};
// A news reply with every article given, in order; the caller keeps to the platform's limits.
std::string buildNewsMsg(std::string_view ToUserName, std::span<const NewsArticle> articles,
                         const Account& account);

// Hands the follower over to the customer-service staff: to the agent `kfAccount`, or to any
// agent when it is empty.
std::string buildTransferMsg(std::string_view ToUserName, std::string_view kfAccount,
                             const Account& account);

// Any reply document in the signed envelope of a text reply: encrypted with Encode, then signed.
std::string sealReply(std::string_view document, const Account& account);

}  // namespace message
