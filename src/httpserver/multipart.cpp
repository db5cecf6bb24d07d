#include "httpserver/multipart.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/http_text.hpp"

namespace httpserver {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

// The spooled body, read in chunks: a window of unread bytes that grows on demand.
class BodyReader {
 public:
  explicit BodyReader(int fd) : fd_(fd), eof_(fd < 0) {}

  std::string_view avail() const { return std::string_view(buf_).substr(pos_); }
  void consume(std::size_t n) { pos_ += n; }
  bool atEnd() const { return eof_ || !error_.empty(); }
  const std::string& error() const { return error_; }

  // Appends the next chunk to the window; false at the end of the body or on a read error.
  bool fill() {
    if (atEnd()) return false;
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    std::size_t old = buf_.size();
    buf_.resize(old + kChunk);
    ssize_t n;
    do {
      n = ::read(fd_, buf_.data() + old, kChunk);
    } while (n < 0 && errno == EINTR);
    buf_.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n < 0) error_ = std::string("multipart: ") + std::strerror(errno);
    if (n == 0) eof_ = true;
    return n > 0;
  }

  // Ensures `n` unread bytes unless the body ends first.
  void want(std::size_t n) {
    while (avail().size() < n && fill()) {
    }
  }

 private:
  int fd_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_;
  std::string error_;
};

struct Line {
  std::string text;        // at most `keep` bytes of the line, "\n" excluded
  std::size_t length = 0;  // full length of the line, "\n" excluded
  bool newline = false;    // ended by "\n" rather than by the end of the body
  bool tooLong = false;    // longer than `keep`
};

// Reads through the next "\n". With `stopEarly`, returns as soon as the line is known to be
// longer than `keep`, leaving the rest unread.
void readLine(BodyReader& in, std::size_t keep, bool stopEarly, Line& line) {
  line = Line{};
  for (;;) {
    auto a = in.avail();
    auto nl = a.find('\n');
    std::size_t take = nl == std::string_view::npos ? a.size() : nl;
    if (line.text.size() < keep)
      line.text.append(a.substr(0, std::min(take, keep - line.text.size())));
    line.length += take;
    line.tooLong = line.length > keep;
    if (nl != std::string_view::npos) {
      in.consume(take + 1);
      line.newline = true;
      return;
    }
    in.consume(take);
    if (line.tooLong && stopEarly) return;
    if (!in.fill()) return;
  }
}

// Everything about one body's framing: its delimiters and line breaks.
class FormScanner {
 public:
  FormScanner(BodyReader& in, std::string boundary, const MultipartLimits& limits)
      : in_(in), dash_("--" + std::move(boundary)), limits_(limits) {}

  // Skips the preamble through the first delimiter line. `final` is set when that line is
  // already the closing delimiter.
  std::string findFirstDelimiter(bool& final) {
    Line line;
    for (;;) {
      readLine(in_, dash_.size() + limits_.maxHeaderLine, false, line);
      if (!in_.error().empty()) return in_.error();
      std::string_view text = line.text;
      if (!line.tooLong && text.substr(0, dash_.size()) == dash_) {
        auto rest = text.substr(dash_.size());
        if (rest.substr(0, 2) == "--") {
          final = true;
          return {};
        }
        rest = base::skipOWS(rest);
        if (!line.newline) return "multipart: body ends before the closing boundary";
        if (rest.empty() || rest == "\r") {
          nl_ = rest.empty() ? "\n" : "\r\n";
          final = false;
          return {};
        }
      }
      if (!line.newline) return "multipart: boundary line not found";
    }
  }

  // Reads one part's header section, through its empty line.
  std::string readHeader(MIMEHeader& header, std::size_t& bytes) {
    Line line;
    std::string lastKey;
    std::size_t lines = 0;
    for (;;) {
      readLine(in_, limits_.maxHeaderLine + 1, true, line);
      if (!in_.error().empty()) return in_.error();
      if (line.tooLong) return "multipart: part header line too long";
      if (!line.newline) return "multipart: body ends inside a part header";
      std::string_view text = line.text;
      if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
      if (text.size() > limits_.maxHeaderLine) return "multipart: part header line too long";
      if (text.empty()) return {};
      if (++lines > limits_.maxHeaderLines) return "multipart: too many header lines in a part";
      bytes += text.size();
      if (base::isOWSChar(text.front())) {  // folded continuation of the previous field
        if (lastKey.empty()) return "multipart: malformed part header line";
        header[lastKey].back().append(" ").append(base::trimSpace(text));
        continue;
      }
      auto colon = text.find(':');
      if (colon == std::string_view::npos || colon == 0) {
        return "multipart: malformed part header line";
      }
      auto key = text.substr(0, colon);
      if (!base::isToken(key)) return "multipart: malformed part header line";
      lastKey = base::canonicalHeaderName(key);
      header[lastKey].emplace_back(base::trimSpace(text.substr(colon + 1)));
    }
  }

  // Streams a part's content to `out` up to the next delimiter, then reads the rest of that
  // delimiter line. `out` returns false to stop with `stopError`.
  std::string readContent(const std::function<bool(std::string_view)>& out,
                          const std::string& stopError, bool& final) {
    const std::string delim = nl_ + dash_;
    std::size_t from = 0;
    for (;;) {
      auto a = in_.avail();
      auto i = a.find(delim, from);
      if (i == std::string_view::npos) {
        std::size_t emit = a.size() - std::min(a.size(), delim.size() - 1);
        if (emit > 0 && !out(a.substr(0, emit))) return stopError;
        in_.consume(emit);
        from = 0;
        if (!in_.fill()) return endError("multipart: body ends before the closing boundary");
        continue;
      }
      if (a.size() < i + delim.size() + 2 && !in_.atEnd()) {
        if (i > 0 && !out(a.substr(0, i))) return stopError;
        in_.consume(i);
        from = 0;
        in_.want(delim.size() + 2);
        continue;
      }
      if (!delimiterFollows(a.substr(i + delim.size()))) {
        from = i + 1;
        continue;
      }
      if (i > 0 && !out(a.substr(0, i))) return stopError;
      in_.consume(i + delim.size());
      return finishDelimiterLine(final);
    }
  }

 private:
  // Whether the bytes after nl + "--boundary" make it a delimiter rather than content.
  bool delimiterFollows(std::string_view rest) const {
    if (rest.empty()) return true;  // the body ends here; reported as truncated
    char c = rest.front();
    if (base::isOWSChar(c) || c == '\r' || c == '\n') return true;
    return rest.substr(0, 2) == "--";
  }

  // After "--boundary": "--" closes the body (the epilogue is ignored); otherwise only
  // transport padding may come before the line break.
  std::string finishDelimiterLine(bool& final) {
    in_.want(2);
    if (in_.avail().substr(0, 2) == "--") {
      final = true;
      return {};
    }
    Line line;
    readLine(in_, limits_.maxHeaderLine, true, line);
    if (!in_.error().empty()) return in_.error();
    if (!line.newline && !line.tooLong) {
      return "multipart: body ends before the closing boundary";
    }
    auto rest = base::skipOWS(line.text);
    if (line.tooLong || rest != std::string_view(nl_).substr(0, nl_.size() - 1)) {
      return "multipart: malformed boundary line";
    }
    final = false;
    return {};
  }

  std::string endError(const char* truncated) const {
    return in_.error().empty() ? truncated : in_.error();
  }

  BodyReader& in_;
  const std::string dash_;
  const MultipartLimits& limits_;
  std::string nl_ = "\r\n";
};

void describePart(PartHeader& part) {
  part.formName.clear();
  part.fileName.clear();
  auto it = part.header.find("Content-Disposition");
  if (it == part.header.end()) return;
  std::string type;
  std::map<std::string, std::string> params;
  if (!base::parseMediaType(it->second.front(), type, params)) return;
  if (type == "form-data") part.formName = params["name"];
  part.fileName = params["filename"];
}

std::string readParts(FormScanner& scanner, const MultipartLimits& limits, MultipartForm& form,
                      const FilePartHandler& onFile) {
  bool final = false;
  if (auto err = scanner.findFirstDelimiter(final); !err.empty()) return err;
  std::size_t memory = 0;
  std::string tooLarge = "multipart: message too large";
  for (std::size_t parts = 0; !final; ++parts) {
    if (parts == limits.maxParts) return "multipart: too many parts";
    PartHeader part;
    std::size_t headerBytes = 0;
    if (auto err = scanner.readHeader(part.header, headerBytes); !err.empty()) return err;
    memory += headerBytes;
    if (memory > limits.maxMemory) return tooLarge;
    describePart(part);

    std::function<bool(std::string_view)> out = [](std::string_view) { return true; };
    std::string* value = nullptr;
    if (!part.formName.empty() && !part.fileName.empty()) {
      form.files.push_back(part);
      if (PartSink sink = onFile ? onFile(part) : PartSink{}) {
        out = [sink = std::move(sink)](std::string_view chunk) {
          sink(chunk);
          return true;
        };
      }
    } else if (!part.formName.empty()) {
      value = &form.values.emplace_back(part.formName, std::string()).second;
      out = [&](std::string_view chunk) {
        memory += chunk.size();
        if (memory > limits.maxMemory) return false;
        value->append(chunk);
        return true;
      };
    }
    if (auto err = scanner.readContent(out, tooLarge, final); !err.empty()) return err;
  }
  return {};
}

}  // namespace

std::string formBoundary(std::string_view contentType, std::string& error) {
  std::string type;
  std::map<std::string, std::string> params;
  if (!base::parseMediaType(contentType, type, params) || type != "multipart/form-data") {
    error = "request Content-Type isn't multipart/form-data";
    return {};
  }
  auto it = params.find("boundary");
  if (it == params.end() || it->second.empty()) {
    error = "no multipart boundary param in Content-Type";
    return {};
  }
  error.clear();
  return it->second;
}

std::string readMultipartForm(const std::string& bodyFile, std::string_view contentType,
                              const MultipartLimits& limits, MultipartForm& form,
                              const FilePartHandler& onFile) {
  form = MultipartForm{};
  std::string error;
  std::string boundary = formBoundary(contentType, error);
  if (boundary.empty()) return error;
  int fd = -1;
  if (!bodyFile.empty()) {
    fd = ::open(bodyFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string("multipart: ") + std::strerror(errno);
  }
  BodyReader in(fd);
  FormScanner scanner(in, std::move(boundary), limits);
  error = readParts(scanner, limits, form, onFile);
  if (fd >= 0) ::close(fd);
  return error;
}

}  // namespace httpserver
