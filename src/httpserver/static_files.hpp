#pragma once
// Static file serving: a file server for a directory tree, and the standard answer for one file.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "httpserver/http_types.hpp"

namespace httpserver {

// The standard static-file answer for the file or directory at `name` (which the caller has
// already joined from a trusted root): content type from the extension or else from the first
// bytes, byte ranges, If-Modified-Since / Last-Modified, index.html and listings for
// directories, the redirects for a missing final "/" and for ".../index.html", 404 when missing.
// Blocking (file system): call it from the worker pool.
Response serveFile(const Request& request, const std::string& name);

// A handler serving the tree under `root` (ends in "/"): the file root + the request path
// without its first "/", answered by serveFile on the blocking pool.
Handler fileServer(std::string root);

// One satisfiable byte range of a file.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

// The outcome of a Range header for a file of `size` bytes: `whole` (no usable single range:
// absent, malformed, several ranges, or another unit), a range, or `unsatisfiable` (no range
// overlaps the file).
struct RangeRequest {
  enum class Kind { whole, range, unsatisfiable };
  Kind kind = Kind::whole;
  ByteRange range;
};
RangeRequest parseRange(std::string_view header, std::uint64_t size);

}  // namespace httpserver
