#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding) on OpenSSL's block codec, with the decoding
// rules of the platform's reference decoder. Pure functions; safe to call from several threads.
#include <string>
#include <string_view>

namespace base {

std::string encodeBase64(std::string_view bytes);

// Lower-case hexadecimal, two digits a byte.
std::string encodeHexLower(std::string_view bytes);

// Decodes like the platform's reference decoder: line breaks are skipped, and on a bad character
// or bad padding the bytes of the whole four-character groups before the faulty group are
// returned (`ok` is then false). Bits left over in the last group are ignored.
// Well-formed text (whole groups, padding only at the very end: every envelope and key) goes
// through OpenSSL's block codec, several times faster with the same result; any other text
// through the byte-wise decoder below.
std::string decodeBase64Partial(std::string_view text, bool* ok = nullptr);

// The byte-wise decoder alone, with the same contract: the reference the fast path is checked
// against. Callers use decodeBase64Partial.
std::string decodeBase64PartialBytewise(std::string_view text, bool* ok = nullptr);

}  // namespace base
