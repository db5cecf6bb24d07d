#include "message/message_encrypt.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include "base/base64.hpp"
#include "base/log.hpp"
#include "message/envelope_format.hpp"

namespace message {
namespace {

namespace env = envelope;

// The cipher is fetched once. Each thread keeps one context per direction with its key schedule
// and re-keys only when the key bytes change; otherwise a call just resets the IV.
const EVP_CIPHER* aes256cbc() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  if (cipher == nullptr) base::logFatal("AES-256-CBC is not available");
  return cipher;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

struct KeyedContext {
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx{EVP_CIPHER_CTX_new()};
  AESKey key{};
  bool keyed = false;
};

// A context ready to run: keyed with `key`, IV = the key's first 16 bytes, no padding.
EVP_CIPHER_CTX* readyContext(bool encrypt, const AESKey& key) {
  thread_local KeyedContext contexts[2];
  KeyedContext& c = contexts[encrypt ? 1 : 0];
  const int enc = encrypt ? 1 : 0;
  bool ok = c.ctx != nullptr;
  if (ok && c.keyed && c.key == key) {
    // The key schedule and the padding setting survive an IV-only re-init; cbc() checks the
    // output length, so a change there would show as a fault, never as a wrong envelope.
    ok = EVP_CipherInit_ex2(c.ctx.get(), nullptr, nullptr, key.data(), enc, nullptr) == 1;
  } else if (ok) {
    c.keyed = false;
    ok = EVP_CipherInit_ex2(c.ctx.get(), aes256cbc(), key.data(), key.data(), enc, nullptr) == 1 &&
         EVP_CIPHER_CTX_set_padding(c.ctx.get(), 0) == 1;
    c.key = key;
    c.keyed = ok;
  }
  if (!ok) base::logFatal("cannot set up AES-256-CBC");
  return c.ctx.get();
}

// AES-256-CBC over whole blocks. `out` may equal `in`. A failure can only be a broken invariant.
void cbc(bool encrypt, const AESKey& key, const unsigned char* in, unsigned char* out,
         std::size_t len) {
  EVP_CIPHER_CTX* ctx = readyContext(encrypt, key);
  int outLen = 0;
  int finalLen = 0;
  bool ok = len <= static_cast<std::size_t>(INT_MAX) &&
            EVP_CipherUpdate(ctx, out, &outLen, in, static_cast<int>(len)) == 1 &&
            EVP_CipherFinal_ex(ctx, out + outLen, &finalLen) == 1 &&
            static_cast<std::size_t>(outLen) + static_cast<std::size_t>(finalLen) == len;
  if (!ok) base::logFatal("AES-256-CBC failed");
}

unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

DecryptedMsg failure(std::string error) { return DecryptedMsg{{}, {}, std::move(error)}; }

}  // namespace

std::string encode(std::string_view s, const Account& account) {
  auto random = random16Byte();
  std::string_view prefix(reinterpret_cast<const char*>(random.data()), random.size());
  return base::encodeBase64(aesEncryptMsg(prefix, s, account.appId, account.aesKey));
}

std::string decode(std::string_view s, const Account& account) {
  // A base64 fault only shortens the bytes; the envelope checks reject what is left.
  std::string cipherText = base::decodeBase64Partial(s);
  DecryptedMsg m = aesDecryptMsg(cipherText, account.appId, account.aesKey);
  if (!m.error.empty()) return {};
  return std::move(m.rawXMLMsg);
}

std::string aesEncryptMsg(std::string_view random, std::string_view rawXMLMsg,
                          std::string_view AppId, const AESKey& aesKey) {
  const std::size_t content = env::kHeaderSize + rawXMLMsg.size() + AppId.size();
  const std::size_t pad = env::kPadBlock - content % env::kPadBlock;
  std::string plain(content + pad, static_cast<char>(pad));
  std::memcpy(plain.data(), random.data(), std::min(random.size(), env::kRandomSize));
  if (random.size() < env::kRandomSize) {
    std::memset(plain.data() + random.size(), 0, env::kRandomSize - random.size());
  }
  encodeNetworkBytesOrder(std::span(bytes(plain) + env::kRandomSize, env::kLengthSize),
                          static_cast<std::int64_t>(rawXMLMsg.size()));
  std::memcpy(plain.data() + env::kHeaderSize, rawXMLMsg.data(), rawXMLMsg.size());
  std::memcpy(plain.data() + env::kHeaderSize + rawXMLMsg.size(), AppId.data(), AppId.size());
  cbc(true, aesKey, bytes(plain), bytes(plain), plain.size());
  return plain;
}

DecryptedMsg aesDecryptMsg(std::string_view encryptedMsg, std::string_view AppId,
                           const AESKey& aesKey) {
  const std::size_t len = encryptedMsg.size();
  if (len < env::kPadBlock) return failure(fmt::format(env::kErrTooShort, len));
  if (len % env::kPadBlock != 0) return failure(fmt::format(env::kErrNotMultiple, len));

  std::string plain(len, '\0');
  cbc(false, aesKey, bytes(encryptedMsg), bytes(plain), len);

  const unsigned pad = static_cast<unsigned char>(plain.back());
  if (pad == 0 || pad > env::kPadBlock) return failure(fmt::format(env::kErrBadPad, pad));
  const std::size_t cut = len - pad;
  if (cut <= env::kHeaderSize) return failure(fmt::format(env::kErrPlainTooShort, cut));

  // At most 2^32 - 1 + 20: no overflow in 64 bits.
  const std::int64_t msgLen = decodeNetworkBytesOrder(
      std::span<const std::uint8_t>(bytes(plain) + env::kRandomSize, env::kLengthSize));
  const std::int64_t msgEnd = msgLen + static_cast<std::int64_t>(env::kHeaderSize);
  if (msgEnd >= static_cast<std::int64_t>(cut))
    return failure(fmt::format(env::kErrMsgTooLong, msgLen));

  std::string_view appIdHave = std::string_view(plain).substr(msgEnd, cut - msgEnd);
  if (appIdHave != AppId) return failure(fmt::format(env::kErrAppIdMismatch, appIdHave, AppId));

  DecryptedMsg m;
  m.random = plain.substr(0, env::kRandomSize);
  m.rawXMLMsg = plain.substr(env::kHeaderSize, msgLen);
  return m;
}

void encodeNetworkBytesOrder(std::span<std::uint8_t> orderBytes, std::int64_t n) {
  if (orderBytes.size() != env::kLengthSize) base::logFatal(env::kErrOrderBytes);
  const auto v = static_cast<std::uint32_t>(n);
  orderBytes[0] = static_cast<std::uint8_t>(v >> 24);
  orderBytes[1] = static_cast<std::uint8_t>(v >> 16);
  orderBytes[2] = static_cast<std::uint8_t>(v >> 8);
  orderBytes[3] = static_cast<std::uint8_t>(v);
}

std::int64_t decodeNetworkBytesOrder(std::span<const std::uint8_t> orderBytes) {
  if (orderBytes.size() != env::kLengthSize) base::logFatal(env::kErrOrderBytes);
  return std::int64_t{orderBytes[0]} << 24 | std::int64_t{orderBytes[1]} << 16 |
         std::int64_t{orderBytes[2]} << 8 | std::int64_t{orderBytes[3]};
}

std::array<std::uint8_t, 16> random16Byte() {
  // Drawn from getrandom in batches: one system call serves 16 envelopes. Bytes handed out are
  // wiped from the batch.
  struct Batch {
    std::array<std::uint8_t, 256> bytes{};
    std::size_t next = 256;
  };
  thread_local Batch batch;
  std::array<std::uint8_t, 16> out{};
  if (batch.next + out.size() > batch.bytes.size()) {
    batch.bytes.fill(0);
    std::size_t got = 0;
    while (got < batch.bytes.size()) {
      ssize_t n = getrandom(batch.bytes.data() + got, batch.bytes.size() - got, 0);
      if (n > 0) {
        got += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EINTR) {
        break;  // not reported: the bytes are used as delivered
      }
    }
    batch.next = 0;
  }
  std::memcpy(out.data(), batch.bytes.data() + batch.next, out.size());
  std::memset(batch.bytes.data() + batch.next, 0, out.size());
  batch.next += out.size();
  return out;
}

}  // namespace message
