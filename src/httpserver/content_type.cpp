/*
 * Two independent lookups for the type of a file. The first goes through a table keyed by dotted
 * extension, which is built once on first use and only read afterwards. The second hands the
 * leading bytes to libmagic through a handle that each thread opens for itself. A miss in the
 * table gives an empty string, so a caller can tell it from a hit and turn to the bytes.
 */
#include "httpserver/content_type.hpp"

#include <magic.h>

#include <fstream>
#include <sstream>
#include <unordered_map>

#include "base/http_text.hpp"

namespace httpserver {
namespace {

using TypeTable = std::unordered_map<std::string, std::string>;

std::string withCharset(const std::string& type) {
  if (type.starts_with("text/") && type.find("charset=") == std::string::npos) {
    return type + "; charset=utf-8";
  }
  return type;
}

TypeTable loadTypes() {
  TypeTable table = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
  };
  // The system table adds the rest; the built-in entries above win.
  std::ifstream in("/etc/mime.types");
  std::string line;
  // A line holds a type and then its extensions: "text/plain txt log" adds ".txt" and ".log".
  // Since emplace leaves an existing key alone, the first line to name an extension wins. If the
  // file can't be opened, the loop ends at once and the built-in entries remain.
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string type, ext;
    if (!(fields >> type) || type.front() == '#') continue;
    while (fields >> ext && ext.front() != '#') table.emplace("." + ext, withCharset(type));
  }
  return table;
}

const TypeTable& types() {
  // A function-local static is initialised once even when several threads arrive together, and the
  // table is const after that, so lookups take no lock.
  static const TypeTable table = loadTypes();
  return table;
}

// libmagic handles are not safe to share between threads: one per thread.
class Magic {
 public:
  Magic() : cookie_(magic_open(MAGIC_MIME)) {
    // A null path loads libmagic's default database. On failure the handle is closed and nulled,
    // so describe() returns an empty string and the destructor doesn't close it again.
    if (cookie_ && magic_load(cookie_, nullptr) != 0) {
      magic_close(cookie_);
      cookie_ = nullptr;
    }
  }
  ~Magic() {
    if (cookie_) magic_close(cookie_);
  }
  Magic(const Magic&) = delete;
  Magic& operator=(const Magic&) = delete;

  std::string describe(std::string_view bytes) {
    if (!cookie_) return {};
    // The returned text belongs to the handle and lasts only until its next use, hence the copy.
    const char* text = magic_buffer(cookie_, bytes.data(), bytes.size());
    return text ? std::string(text) : std::string();
  }

 private:
  magic_t cookie_;
};

}  // namespace

std::string contentTypeByExtension(std::string_view fileName) {
  // The dot is searched for after the last slash, so "a.d/file" has no extension and "x.tar.gz"
  // gives ".gz".
  auto slash = fileName.rfind('/');
  auto base = slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(base.substr(dot));
  const auto& table = types();
  if (auto it = table.find(ext); it != table.end()) return it->second;
  ext = base::toLowerASCII(ext);
  if (auto it = table.find(ext); it != table.end()) return it->second;
  return {};
}

std::string sniffContentType(std::string_view firstBytes) {
  thread_local Magic magic;
  if (firstBytes.empty()) return "text/plain; charset=utf-8";
  std::string found = magic.describe(firstBytes.substr(0, 512));
  if (found.empty()) return "application/octet-stream";
  // libmagic says "type; charset=X": keep a charset for text only, and call plain ASCII UTF-8.
  auto semi = found.find(';');
  std::string type = found.substr(0, semi);
  std::string charset;
  if (auto at = found.find("charset="); at != std::string::npos) charset = found.substr(at + 8);
  // "image/png; charset=binary" becomes "image/png", and "text/plain; charset=us-ascii" becomes
  // "text/plain; charset=utf-8".
  if (charset == "binary" || !type.starts_with("text/")) charset.clear();
  if (charset == "us-ascii") charset = "utf-8";
  return charset.empty() ? type : type + "; charset=" + charset;
}

}  // namespace httpserver
