#pragma once
// The front-end file server registered at "/": the file GlobalPath.Angular2App + the request
// path without its first "/", answered by serveFile (declared in http_types.hpp).
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "frame/http_types.hpp"

namespace frame {

// The route handler; the file system work runs on the blocking pool.
boost::asio::awaitable<Response> rootFileServer(Request& request);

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

}  // namespace frame
