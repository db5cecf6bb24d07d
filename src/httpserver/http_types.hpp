#pragma once
// What route handlers see and produce. A handler is a thin coroutine adapter over pure
// functions; blocking work (files) goes to base::blockingPool() through base::runBlocking so the
// network threads stay free.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace httpserver {

namespace http = boost::beast::http;

struct Request {
  // Start line, headers and, for routes whose body is read into memory, the body.
  http::request<http::string_body> msg;
  // For routes whose body is spooled to disk ("/upload"): the temporary file holding the body,
  // removed by the server after the handler has finished. Empty otherwise.
  std::string bodyFile;
  // The request path, percent-decoded, without the query ("/crmfiles/abc").
  std::string path;
  // The raw query string, without the "?" (empty when none).
  std::string rawQuery;
};

// An open file region that the connection streams as the response body; closes the file.
struct FileRegion {
  int fd = -1;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  FileRegion() = default;
  FileRegion(const FileRegion&) = delete;
  FileRegion& operator=(const FileRegion&) = delete;
  ~FileRegion();
};

struct Response {
  // Status, headers and in-memory body. A body without a Content-Type header is labelled
  // "text/plain; charset=utf-8" by the server, as plain servers do.
  http::response<http::string_body> msg{http::status::ok, 11};
  // When set, the body is this file region instead of msg.body(); Content-Length is its length.
  std::shared_ptr<FileRegion> file;
  // When set, told once the answer is done with: true when it was written whole to a client
  // that had not closed its side of the connection before (a client that gave up waiting has);
  // false otherwise. Called on the connection's loop.
  std::function<void(bool delivered)> onDelivered;
};

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

}  // namespace httpserver
