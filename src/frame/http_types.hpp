#pragma once
// What route handlers see and produce. A handler is a thin coroutine adapter over the system's
// pure functions; blocking work (files, outbound HTTP) goes to base::blockingPool() through
// base::runBlocking so the network threads stay free.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace frame {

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
};

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

// The not-found answer: status 404, body "not found", no content type of its own.
Response response404Handler();

// The standard static-file answer for the file or directory at `name` (which the caller has
// already joined from a trusted root): content type from the extension or else from the first
// bytes, byte ranges, If-Modified-Since / Last-Modified, index.html and listings for
// directories, the redirects for a missing final "/" and for ".../index.html", 404 when missing.
// Blocking (file system): call it from the worker pool.
Response serveFile(const Request& request, const std::string& name);

}  // namespace frame
