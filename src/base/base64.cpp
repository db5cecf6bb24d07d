#include "base/base64.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>

namespace base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::uint8_t, 256> makeDecodeMap() {
  std::array<std::uint8_t, 256> m{};
  for (auto& v : m) v = 0xFF;
  for (int i = 0; i < 64; ++i)
    m[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return m;
}
constexpr auto kDecode = makeDecodeMap();

bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

// OpenSSL's block codec takes int lengths.
constexpr std::size_t kBlockCodecLimit = INT_MAX / 2;
constexpr std::size_t kEncodeChunk = kBlockCodecLimit / 3 * 3;

bool isBase64Char(char c) { return kDecode[static_cast<unsigned char>(c)] != 0xFF; }

// Texts the block codec decodes exactly as the byte-wise decoder does: whole groups, at most two
// "=" and only at the very end, no blank at either end (the block codec would trim it). Any
// other character inside makes the block codec fail, and the byte-wise decoder then decides.
bool blockCodecFits(std::string_view s, std::size_t& pad) {
  if (s.size() % 4 != 0 || s.size() > kBlockCodecLimit) return false;
  if (s.empty()) return false;  // nothing to gain
  const std::size_t eq = s.find('=');
  pad = eq == std::string_view::npos ? 0 : s.size() - eq;
  if (pad > 2 || (pad == 2 && s.back() != '=')) return false;
  return isBase64Char(s.front()) && isBase64Char(s[s.size() - 1 - pad]);
}

}  // namespace

std::string encodeHexLower(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * bytes.size(), '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kHex[b >> 4];
    out[2 * i + 1] = kHex[b & 15];
  }
  return out;
}

std::string encodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4 + 1);
  while (!bytes.empty()) {
    // Whole groups of three per call (so the pieces join up), within the codec's int lengths.
    const std::size_t take = std::min(bytes.size(), kEncodeChunk);
    const std::size_t at = out.size();
    out.resize(at + (take + 2) / 3 * 4 + 1);  // + the codec's NUL
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(take));
    out.resize(at + static_cast<std::size_t>(n));
    bytes.remove_prefix(take);
  }
  return out;
}

std::string decodeBase64Partial(std::string_view text, bool* ok) {
  std::size_t pad = 0;
  if (!blockCodecFits(text, pad)) return decodeBase64PartialBytewise(text, ok);
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0 || static_cast<std::size_t>(n) < pad) return decodeBase64PartialBytewise(text, ok);
  out.resize(static_cast<std::size_t>(n) - pad);
  if (ok) *ok = true;
  return out;
}

std::string decodeBase64PartialBytewise(std::string_view s, bool* ok) {
  std::string out;
  out.reserve(s.size() / 4 * 3);
  size_t si = 0;
  auto fail = [&] {
    if (ok) *ok = false;
    return out;
  };
  for (;;) {
    std::uint8_t group[4] = {0, 0, 0, 0};
    int len = 4;  // sextets in this group
    bool last = false;
    for (int j = 0; j < 4; ++j) {
      if (si == s.size()) {
        if (j == 0) {
          if (ok) *ok = true;
          return out;
        }
        return fail();  // a group cut short without padding
      }
      char in = s[si++];
      std::uint8_t v = kDecode[static_cast<unsigned char>(in)];
      if (v != 0xFF) {
        group[j] = v;
        continue;
      }
      if (isLineBreak(in)) {
        --j;
        continue;
      }
      if (in != '=' || j < 2) return fail();
      if (j == 2) {  // "xx==": a second "=" must follow
        while (si < s.size() && isLineBreak(s[si])) ++si;
        if (si == s.size() || s[si] != '=') return fail();
        ++si;
      }
      while (si < s.size() && isLineBreak(s[si])) ++si;
      len = j;
      last = true;
      break;
    }
    std::uint32_t v = std::uint32_t{group[0]} << 18 | std::uint32_t{group[1]} << 12 |
                      std::uint32_t{group[2]} << 6 | group[3];
    if (last && si < s.size()) {
      // Bytes after the padding: the padded group still counts, then the input is faulty.
      for (int k = 0; k < len - 1; ++k) out.push_back(static_cast<char>(v >> (16 - 8 * k)));
      return fail();
    }
    for (int k = 0; k < len - 1; ++k) out.push_back(static_cast<char>(v >> (16 - 8 * k)));
    if (last) {
      if (ok) *ok = true;
      return out;
    }
  }
}

}  // namespace base
