/*
 * Fills XML templates with CDATA-encoded values to make replies, and signs cipher texts for the
 * platform. A text reply runs through the whole chain: buildTextMsg fills the template, encode
 * encrypts it, and signMsg adds time, nonce and signature and puts the envelope together. The
 * other builders stop at plain XML, which sealReply can take through the same last two steps. Both
 * signature functions share sortedDigest, which keeps one digest context per thread; the nonce
 * generator is shared by all threads behind a mutex.
 */
#include "message/out_msg.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <random>
#include <span>

#include "base/base64.hpp"
#include "base/log.hpp"
#include "base/timefmt.hpp"
#include "message/message_encrypt.hpp"
#include "message/reply_format.hpp"

namespace message {
namespace {

namespace fmtx = reply_format;

// A value placed inside a CDATA section: an embedded end marker is split across two sections,
// so the text reads back unchanged.
std::string cdata(std::string_view text) {
  // Returns only the inner text; the outer section markers belong to the templates. "a]]>b"
  // becomes "a]]]]><![CDATA[>b", which a parser joins to the original again.
  std::string out;
  out.reserve(text.size());
  const std::string_view end = fmtx::kCdataEnd;
  std::size_t from = 0;
  std::size_t at = text.find(end);
  while (at != std::string_view::npos) {
    out.append(text.substr(from, at - from)).append(fmtx::kCdataEndSplit);
    // The search goes on behind the whole marker, so two adjacent markers are split one after the
    // other.
    from = at + end.size();
    at = text.find(end, from);
  }
  out.append(text.substr(from));
  return out;
}

// The nonce source: one non-cryptographic generator for the process, seeded once.
std::int32_t nextNonce() {
  static std::mutex mutex;  // guards `generator`
  static std::mt19937 generator{std::random_device{}()};
  std::lock_guard lock(mutex);
  return static_cast<std::int32_t>(generator() >> 1);  // 31 bits: 0 .. 2^31-1
}

// SHA-1, fetched once; each thread reuses one digest context.
const EVP_MD* sha1() {
  // The fetched method is kept for the life of the process and not freed. The static runs its
  // fetch once, so a null result would stay as well.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  if (md == nullptr) base::logFatal("SHA-1 is not available");
  return md;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The platform's signature: SHA-1 of the texts sorted byte-wise and joined without separator.
std::string sortedDigest(std::span<std::string_view> parts) {
  // Reorders the caller's array of views, not the texts. The order of the arguments therefore has
  // no effect on the digest: "test", "1410685589", "test" are hashed as "1410685589testtest".
  std::sort(parts.begin(), parts.end());  // string_view compares bytes as unsigned char
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx{EVP_MD_CTX_new()};
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int mdLen = 0;
  // Init resets the reused context, so nothing of an earlier digest remains. After the first
  // failure `ok` stays false and the remaining calls are skipped.
  bool ok = ctx && EVP_DigestInit_ex2(ctx.get(), sha1(), nullptr) == 1;
  for (std::string_view p : parts) ok = ok && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) == 1;
  if (!ok || EVP_DigestFinal_ex(ctx.get(), md.data(), &mdLen) != 1) base::logFatal("SHA-1 failed");
  return base::encodeHexLower(std::string_view(reinterpret_cast<const char*>(md.data()), mdLen));
}

}  // namespace

TextReply buildTextMsg(std::string_view ToUserName, std::string_view txt, const Account& account) {
  // Checked before anything is encrypted, so a refused reply draws no prefix and no nonce.
  if (txt.empty() || ToUserName.empty()) return {{}, fmtx::kErrEmptyText};
  std::string doc = fmt::format(fmtx::kText, cdata(ToUserName), cdata(account.publicAccountID),
                                base::nowUnix32(), cdata(txt));
  // The signature covers the base64 cipher text, not the document, so encode must run first.
  return {signMsg(encode(doc, account), account.token).xml, {}};
}

SignedMsg signMsg(std::string_view content, std::string_view token) {
  SignedMsg m;
  // A clock reading of its own: it can be later than the CreateTime inside an encrypted document.
  m.timestamp = base::nowUnix32();
  m.nonce = nextNonce();
  // Each number is turned into text once, and the same text is signed and sent; a receiver can
  // then recompute the digest from the envelope.
  const std::string timestamp = std::to_string(m.timestamp);
  const std::string nonce = std::to_string(m.nonce);
  m.signature = getSignature(token, timestamp, nonce, content);
  // The order must match the gaps between the five template pieces. `content` goes in without
  // CDATA encoding, which suits base64 because its alphabet has no markup characters.
  const std::string_view values[4] = {content, m.signature, timestamp, nonce};
  m.xml.reserve(content.size() + 160);  // the pieces, 40 hex digits and two numbers
  for (std::size_t i = 0; i < 4; ++i) m.xml.append(fmtx::kSignedPieces[i]).append(values[i]);
  m.xml.append(fmtx::kSignedPieces[4]);
  return m;
}

std::string getSignature(std::string_view token, std::string_view timestamp, std::string_view nonce,
                         std::string_view content) {
  std::array<std::string_view, 4> parts{token, timestamp, nonce, content};
  return sortedDigest(parts);
}

std::string urlSignature(std::string_view token, std::string_view timestamp,
                         std::string_view nonce) {
  std::array<std::string_view, 3> parts{token, timestamp, nonce};
  return sortedDigest(parts);
}

// Letter case counts, so both sides must use lower-case hex. Two empty texts compare equal.
bool signaturesEqual(std::string_view a, std::string_view b) {
  // The length is public (40 digits); only the content comparison must not leak timing.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string buildPicMsg(std::string_view ToUserName, std::string_view mediaID,
                        const Account& account) {
  return fmt::format(fmtx::kImage, cdata(ToUserName), cdata(account.publicAccountID),
                     base::nowUnix32(), cdata(mediaID));
}

std::string buildVoiceMsg(std::string_view ToUserName, std::string_view mediaID,
                          const Account& account) {
  return fmt::format(fmtx::kVoice, cdata(ToUserName), cdata(account.publicAccountID),
                     base::nowUnix32(), cdata(mediaID));
}

std::string buildVideoMsg(std::string_view ToUserName, std::string_view mediaID,
                          std::string_view title, std::string_view description,
                          const Account& account) {
  return fmt::format(fmtx::kVideo, cdata(ToUserName), cdata(account.publicAccountID),
                     base::nowUnix32(), cdata(mediaID), cdata(title), cdata(description));
}

std::string buildMusicMsg(std::string_view ToUserName, std::string_view title,
                          std::string_view description, std::string_view musicURL,
                          std::string_view hqMusicURL, std::string_view thumbMediaID,
                          const Account& account) {
  // The arguments fill the template by position and are all texts, so the compiler would not
  // notice two of them swapped.
  return fmt::format(fmtx::kMusic, cdata(ToUserName), cdata(account.publicAccountID),
                     base::nowUnix32(), cdata(title), cdata(description), cdata(musicURL),
                     cdata(hqMusicURL), cdata(thumbMediaID));
}

std::string buildNewsMsg(std::string_view ToUserName, std::span<const NewsArticle> articles,
                         const Account& account) {
  // The count is taken from the span, so it agrees with the items appended below; an empty span
  // gives a count of 0 and no items.
  std::string xml = fmt::format(fmtx::kNewsHead, cdata(ToUserName), cdata(account.publicAccountID),
                                base::nowUnix32(), articles.size());
  for (const NewsArticle& a : articles) {
    xml += fmt::format(fmtx::kNewsItem, cdata(a.Title), cdata(a.Description), cdata(a.PicUrl),
                       cdata(a.Url));
  }
  return xml + fmtx::kNewsTail;
}

std::string buildTransferMsg(std::string_view ToUserName, std::string_view kfAccount,
                             const Account& account) {
  // Without an agent the shorter template is used, which leaves the TransInfo element out instead
  // of sending it empty.
  if (kfAccount.empty()) {
    return fmt::format(fmtx::kTransfer, cdata(ToUserName), cdata(account.publicAccountID),
                       base::nowUnix32());
  }
  return fmt::format(fmtx::kTransferTo, cdata(ToUserName), cdata(account.publicAccountID),
                     base::nowUnix32(), cdata(kfAccount));
}

std::string sealReply(std::string_view document, const Account& account) {
  // The document is not checked, so an empty one is encrypted and signed too.
  return signMsg(encode(document, account), account.token).xml;
}

}  // namespace message
