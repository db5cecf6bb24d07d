#include "session/file_info.hpp"

#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/timefmt.hpp"

namespace session {
namespace {

// Lexical cleaning of a path: repeated slashes collapse, "." elements go, ".." removes the
// element before it where there is one; the empty result is ".".
std::string cleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view part = path.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path may climb above its start
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

// The directory part of `path`: everything before the last "/", cleaned.
std::string directoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return cleanPath(std::string_view(path).substr(0, slash + 1));
}

}  // namespace

bool isFileExist(const std::string& path) { return base::pathExists(path); }

bool isExpired(std::int32_t timestamp) { return base::nowUnix32() > timestamp; }

void ensurePathExist(const std::string& path) {
  std::string dir = directoryOf(path);
  if (isFileExist(dir)) return;
  base::logLine("Creating path [" + dir + "]");
  // Deliberately dropped: the read, write or removal that follows reports the failure.
  (void)base::makeDirs(dir, 0700);
}

bool isSafeFileName(std::string_view name) {
  return name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string unsafeNameText(std::string_view what, std::string_view name) {
  std::string text = "Refusing ";
  text += what;
  text += ' ';
  base::appendJsonString(text, name, false);
  text += ": it could name a file outside its directory";
  return text;
}

}  // namespace session
