#include "base/base64.hpp"

#include <array>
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

}  // namespace

std::string encodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string decodeBase64Partial(std::string_view s, bool* ok) {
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
