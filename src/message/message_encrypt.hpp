#pragma once
// The platform's message envelope (layout in envelope_format.hpp): Encode turns a message text
// into the base64 cipher text of an `Encrypt` element, Decode turns one back. The byte-level
// operations beneath them are exposed for the callers that need them and for tests.
//
// Byte lists are held in std::string. Every function is pure apart from the system random
// source, and is safe to call from any number of threads at once.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "message/account.hpp"

namespace message {

// Encrypts `s` with a fresh random prefix, the account's application id and key; returns
// base64. Never fails.
std::string encode(std::string_view s, const Account& account);

// The message inside the base64 cipher text `s`, or the empty text when anything fails (a bad
// base64 character only cuts the input short; the envelope checks then decide). Logs nothing.
std::string decode(std::string_view s, const Account& account);

// Builds the plain envelope of `rawXMLMsg` (prefix: the first 16 bytes of `random`, zero-filled
// if shorter) and encrypts it. The result's length is a multiple of 32.
std::string aesEncryptMsg(std::string_view random, std::string_view rawXMLMsg,
                          std::string_view AppId, const AESKey& aesKey);

struct DecryptedMsg {
  std::string random;     // the 16-byte prefix; empty when error is set
  std::string rawXMLMsg;  // the message; empty when error is set
  std::string error;      // empty on success, else one of the texts in envelope_format.hpp
};

// Decrypts `encryptedMsg` and takes the envelope apart, checking length, alignment, pad count,
// length field and application id in that order; the first failed check names the error.
DecryptedMsg aesDecryptMsg(std::string_view encryptedMsg, std::string_view AppId,
                           const AESKey& aesKey);

// The envelope's length field: the low 32 bits of `n`, most significant byte first. A span that
// is not exactly 4 bytes is a programming fault and ends the process.
void encodeNetworkBytesOrder(std::span<std::uint8_t> orderBytes, std::int64_t n);
// Reads the 4-byte field as unsigned (0 .. 2^32-1). Same fault rule.
std::int64_t decodeNetworkBytesOrder(std::span<const std::uint8_t> orderBytes);

// 16 bytes from the operating system's cryptographic random source. A failure of the source is
// not reported; the bytes are used as delivered.
std::array<std::uint8_t, 16> random16Byte();

}  // namespace message
