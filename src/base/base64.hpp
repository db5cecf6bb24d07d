#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding).
#include <string>
#include <string_view>

namespace base {

std::string encodeBase64(std::string_view bytes);

// Decodes like the platform's reference decoder: line breaks are skipped, and on a bad character
// or bad padding the bytes of the whole four-character groups before the faulty group are
// returned (`ok` is then false). Bits left over in the last group are ignored.
std::string decodeBase64Partial(std::string_view text, bool* ok = nullptr);

}  // namespace base
