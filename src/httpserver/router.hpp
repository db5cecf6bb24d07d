#pragma once
// The route table: path patterns to handlers, matched the way a plain HTTP mux matches them.
// A pattern ending in "/" takes its whole subtree, any other pattern only its own path, and the
// longest matching pattern wins. Only the path takes part; the query and the host do not.
//
// A table is filled before its listener opens and only read afterwards, so lookups from the
// network threads take no lock.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "httpserver/http_types.hpp"

namespace httpserver {

// How the server reads a route's request body before the handler runs.
struct BodyRule {
  enum class Kind { memory, spool };
  Kind kind = Kind::memory;  // memory: Request::msg.body(); spool: a file at Request::bodyFile
  std::uint64_t limit = 1024 * 1024;  // larger bodies get 413 and are not read
};

constexpr std::uint64_t kDefaultBodyLimit = 1024 * 1024;
constexpr std::uint64_t kSpoolBodyLimit = std::uint64_t{1} << 30;

inline BodyRule inMemoryBody(std::uint64_t limit = kDefaultBodyLimit) {
  return {BodyRule::Kind::memory, limit};
}
inline BodyRule spooledBody(std::uint64_t limit = kSpoolBodyLimit) {
  return {BodyRule::Kind::spool, limit};
}

struct Route {
  std::string pattern;
  Handler handler;
  BodyRule body;
};

class Router {
 public:
  // Registers `pattern` (it begins with "/"); a pattern registered twice keeps the later handler.
  void add(std::string pattern, Handler handler, BodyRule body = {});

  // What to do with a request for the decoded `path`: either a redirect (`location` set, with
  // the query kept) or the matching route (null when nothing matches).
  struct Match {
    const Route* route = nullptr;
    std::string location;
  };
  // Paths that are not in their clean form go to the clean form; a subtree pattern asked
  // without its final "/" ("/crmfiles") goes to the pattern ("/crmfiles/").
  Match resolve(std::string_view path, std::string_view rawQuery) const;

 private:
  const Route* exact(std::string_view path) const;
  const Route* longest(std::string_view path) const;

  std::vector<Route> routes_;
};

}  // namespace httpserver
