#pragma once
// The small text rules of HTTP and MIME header fields: token characters, whitespace trimming,
// ASCII lower case, canonical header names and media-type values. Pure functions over bytes
// (no locale); safe to call from several threads.
#include <map>
#include <string>
#include <string_view>

namespace base {

// RFC 9110 §5.6.2 tchar: a digit, a letter or one of "!#$%&'*+-.^_`|~". The characters of
// HTTP header names, methods, cookie names and Content-Type tokens.
bool isTokenChar(unsigned char c);

// RFC 2045 §5.1 token character: visible US-ASCII except the tspecials "()<>@,;:\"/[]?=". The
// MIME rule for the media-type values inside multipart part headers; unlike tchar it admits "{"
// and "}".
bool isMIMETokenChar(unsigned char c);

// True when `s` is non-empty and made only of tchar.
bool isToken(std::string_view s);

// SP or HTAB, the optional whitespace (OWS) around header field values.
constexpr bool isOWSChar(char c) { return c == ' ' || c == '\t'; }

// `s` without SP and HTAB at either end.
std::string_view trimOWS(std::string_view s);
// `s` without SP and HTAB at its start.
std::string_view skipOWS(std::string_view s);
// `s` without SP, HTAB, CR and LF at either end.
std::string_view trimSpace(std::string_view s);
// `s` without SP, HTAB, CR and LF at its end (a received line with its line break).
std::string_view trimTrailingSpace(std::string_view s);

// `s` with the ASCII letters A-Z in lower case; every other byte as it is.
std::string toLowerASCII(std::string_view s);

// A header name in canonical form: the first letter and every letter after "-" upper case, the
// other letters lower case ("content-type" -> "Content-Type"). A name holding a byte that is not
// tchar (a space, ":") is returned unchanged.
std::string canonicalHeaderName(std::string_view name);

// A MIME media-type value ("form-data; name=\"file\"", "multipart/form-data; boundary=x") with
// RFC 2045 tokens: `type` gets "type" or "type/subtype" in lower case and `params` its parameters
// (names in lower case, quoted values unquoted, "\" escaping the next byte). False when the value
// does not parse, a quoted value holds CR or LF, or a parameter repeats. A trailing ";" is fine.
bool parseMediaType(std::string_view value, std::string& type,
                    std::map<std::string, std::string>& params);

// The media type of an HTTP Content-Type value with RFC 9110 tokens: "type" or "type/subtype" in
// lower case, or "" when the value does not parse. Parameters must be well-formed (a token name,
// "=", a token or quoted value) but are otherwise ignored, so a repeated one is no fault.
std::string httpMediaType(std::string_view value);

}  // namespace base
