// Media download into temporary files: a GET (optionally with extra headers) whose reply body is
// streamed into a new file "wechat_tarvo_<nine digits><suffix>" in the temporary directory
// (TMPDIR, else /tmp), created exclusively with mode 0600. The suffix comes from the reply's
// Content-Type. A short text/plain reply naming a "video_url" is followed (at most three times in
// a row; after that the last file is returned as it is). The status code is not examined: an
// error page is saved like any other content. The caller owns the returned file and must delete
// or move it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Result of a download. On failure tmpFile is empty and err holds the error text; contentType is
// the reply's Content-Type exactly as received (empty when absent or when no reply arrived).
struct DownloadResult {
  std::string tmpFile;
  std::string contentType;
  std::string err;  // empty on success
  // HTTP status of the reply whose body was saved (of the last one when a video_url was
  // followed); 0 when no reply arrived. Not examined here: a caller that must not keep an error
  // page checks it.
  int status = 0;
};

// A request without body: method, absolute URL and header fields (canonical names).
struct HttpRequest {
  std::string method;
  std::string url;
  std::map<std::string, std::string> headers;
  std::string_view service = "platform";  // the service called (OutboundRequest::service)
};

// GET `url` with no extra header. An invalid URL is an error and nothing is logged. `service`
// names the service called, for the metrics (OutboundRequest::service). The blocking form runs
// the coroutine on a private io_context; never call it on an event loop.
DownloadResult saveURL(const std::string& url, std::string_view service = "platform");
boost::asio::awaitable<DownloadResult> saveURLAsync(std::string url,
                                                    std::string_view service = "platform");

// Logs "saveURL: " + url, then GETs `url` with `headers` (names put in canonical form). A followed
// video_url download carries none of these headers.
DownloadResult saveURLwithHTTPHeader(
    const std::string& url, const std::optional<std::map<std::string, std::string>>& headers,
    std::string_view service = "platform");
boost::asio::awaitable<DownloadResult> saveURLwithHTTPHeaderAsync(
    std::string url, std::optional<std::map<std::string, std::string>> headers,
    std::string_view service = "platform");

// Builds a request without body; err is set (and req unusable) when the URL is not absolute
// http(s). Headers replace values already present; names take their canonical form.
struct BuiltRequest {
  HttpRequest req;
  std::string err;
};
BuiltRequest buildHTTPReqWithHeader(
    const std::string& httpMethod, const std::string& targetURL,
    const std::optional<std::map<std::string, std::string>>& headers);

// Sends `req` with a 20-second overall time-out and saves its body (see the file comment).
DownloadResult saveHTTPRequest(const HttpRequest& req);

// The video address in a {"video_url": ...} file (absolute URL or absolute path), or "".
std::string readVideoURL(const std::string& path);

// The first file extension (with its dot) known for the media type of `typ`, or "". Built-in
// table first, then /etc/mime.types, /etc/apache2/mime.types, /etc/apache/mime.types (loaded once).
std::string contentType2Suffix(const std::string& typ);

}  // namespace platform
