// The request functions through which the server posts to the platform: a JSON POST, a general
// request with caller-given headers, a multipart file upload, and the JSON encoder of the posted
// bodies. Each sends one request (with the default 20-second time-out), reads the whole reply
// and hands the body back unread; the status code is not examined. Stateless: safe from any
// number of threads.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

using HeaderMap = std::map<std::string, std::string>;

struct TextResult {
  std::string text;  // the reply body; empty on every error path
  std::string err;   // empty on success
};

// For a coroutine on an event loop (httpclient::sendRequestAsync). httpRawAsync sends `data` as
// the body with `httpMethod`; each header replaces any value already set, under its canonical
// name. The reply body is logged as one line and returned; a body cut short is returned as far as
// it arrived, with no error. An invalid method, URL or header sends nothing. postJSONAsync is a
// POST with exactly one header of its own, "Content-Type: application/json".
boost::asio::awaitable<TextResult> postJSONAsync(std::string jsonB, std::string targetURL);
boost::asio::awaitable<TextResult> httpRawAsync(std::string httpMethod, std::string targetURL,
                                                std::string data, std::optional<HeaderMap> headers);

// POSTs the file as one multipart/form-data part (the body built whole in memory, a random
// boundary of 60 hexadecimal digits). Part headers: Content-Disposition form-data with the field
// name and the whole path as file name, then Content-Type application/octet-stream. Prints the
// reply's status and body on standard output. A file that cannot be opened prints its error and
// sends nothing.
// For a coroutine (on an event loop, the file is read on the blocking pool).
boost::asio::awaitable<TextResult> postFileFormAsync(std::string filename, std::string targetURL,
                                                     std::string formFieldName);

// The multipart body of postFileForm for given content and boundary (exposed for tests).
std::string multipartFileBody(const std::string& boundary, const std::string& formFieldName,
                              const std::string& filename, std::string_view content);

// Compact JSON of a record in member order, without HTML escaping ("<", ">", "&" as they are),
// text outside ASCII as UTF-8, ending with one line feed. A record takes part by providing
// `void appendJson(std::string& out, const T& value, bool escapeHTML)` in its namespace. Encoding
// the system's records cannot fail.
template <typename T>
std::string myJSONMarshal(const T& t) {
  std::string out;
  appendJson(out, t, false);
  out.push_back('\n');
  return out;
}

}  // namespace platform
