#pragma once
// The platform's message envelope, in one place.
//
// Plain envelope (encrypted whole with AES-256-CBC, key = the 32-byte account key, IV = the
// key's first 16 bytes, no cipher padding; base64 with "=" on the wire):
//
//   offset 0        16 bytes   random prefix, fresh for every encryption
//   offset 16       4 bytes    n = message length, unsigned, most significant byte first
//   offset 20       n bytes    the message (UTF-8 XML)
//   offset 20+n     a bytes    the application id
//   offset 20+n+a   p bytes    p = 32 - ((20+n+a) mod 32) pad bytes, each of value p (1..32)
#include <cstddef>

namespace message::envelope {

inline constexpr std::size_t kRandomSize = 16;
inline constexpr std::size_t kLengthSize = 4;
inline constexpr std::size_t kHeaderSize = kRandomSize + kLengthSize;  // 20
inline constexpr std::size_t kPadBlock = 32;                           // twice the cipher block
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kIvSize = 16;  // the key's first bytes

// aesDecryptMsg's error texts, in the order the checks run.
inline constexpr char kErrTooShort[] = "the length of encryptedMsg too short: {}";
inline constexpr char kErrNotMultiple[] =
    "encryptedMsg is not a multiple of the block size, the length is {}";
inline constexpr char kErrBadPad[] = "the amount to pad is invalid: {}";
inline constexpr char kErrPlainTooShort[] = "plain msg too short, the length is {}";
inline constexpr char kErrMsgTooLong[] = "msg length too large: {}";
inline constexpr char kErrAppIdMismatch[] = "AppId mismatch, have: {}, want: {}";

// A span handed to the length-field codecs that is not 4 bytes: a programming fault.
inline constexpr char kErrOrderBytes[] = "the length of orderBytes must be equal to 4";

}  // namespace message::envelope
