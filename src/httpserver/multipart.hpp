#pragma once
// Reader of multipart/form-data bodies (RFC 7578 over the RFC 2046 framing) from a body that the
// server has already spooled to a file. The body is read in small chunks: file parts are streamed
// to a sink supplied by the caller, and only the other fields are held in memory, within a bound.
// Every length that comes from the client has a bound (see MultipartLimits). Pure and stateless
// apart from the file it reads; safe to call from several threads at once. Blocking (file I/O).
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http_text.hpp"

namespace httpserver {

struct MultipartLimits {
  std::size_t maxHeaderLine = 8 * 1024;      // bytes of one part header line, line break excluded
  std::size_t maxHeaderLines = 100;          // header lines of one part
  std::size_t maxParts = 1000;               // parts of one body
  std::size_t maxMemory = 32 * 1024 * 1024;  // bytes of all non-file fields together
};

// A part's header fields: canonical names ("Content-Type") in ascending order, each with its
// values in the order they came.
using MIMEHeader = std::map<std::string, std::vector<std::string>>;

struct PartHeader {
  MIMEHeader header;
  std::string formName;  // "name" parameter of Content-Disposition: form-data; "" when none
  std::string fileName;  // "filename" parameter as sent; "" when none (the part is then a field)
};

struct MultipartForm {
  // Non-file fields with a form name, in body order: (name, value).
  std::vector<std::pair<std::string, std::string>> values;
  // Header of every file part, in body order.
  std::vector<PartHeader> files;
};

// Receives the content of one file part, chunk by chunk.
using PartSink = std::function<void(std::string_view chunk)>;
// Asked once per file part, before its content; returns the sink for it, or an empty function
// to skip the content.
using FilePartHandler = std::function<PartSink(const PartHeader& part)>;

// The boundary parameter of a "multipart/form-data" Content-Type value. On failure returns ""
// and sets `error` to "request Content-Type isn't multipart/form-data" or "no multipart boundary
// param in Content-Type".
std::string formBoundary(std::string_view contentType, std::string& error);

// Reads the whole multipart/form-data body in `bodyFile` (an empty path reads as an empty body),
// whose Content-Type header is `contentType`. Fills `form` and hands each file part's content to
// the sink `onFile` returns for it. Returns "" on success, else the error text; a sink may then
// have received a part of its content, which the caller must throw away.
std::string readMultipartForm(const std::string& bodyFile, std::string_view contentType,
                              const MultipartLimits& limits, MultipartForm& form,
                              const FilePartHandler& onFile);

// The header-name and media-type rules the reader applies to part headers (RFC 2045 tokens for
// media-type values), for callers that read part headers themselves.
using base::canonicalHeaderName;
using base::parseMediaType;

}  // namespace httpserver
