#pragma once
// Content types of served files: from the file name's extension, or else from the first bytes.
// Safe to call from several threads.
#include <string>
#include <string_view>

namespace httpserver {

// The type for a file name's extension (".css", matched exactly, then in lower case): a few
// built-in web types first, then /etc/mime.types; text types carry "; charset=utf-8". Empty
// when the extension is unknown.
std::string contentTypeByExtension(std::string_view fileName);

// The type detected from a file's first bytes (up to 512 are looked at), with its character
// set when it is text; "application/octet-stream" when nothing is recognised.
std::string sniffContentType(std::string_view firstBytes);

}  // namespace httpserver
