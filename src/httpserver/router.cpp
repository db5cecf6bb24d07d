/*
 * Keeps the routes in a plain list and searches it from the start for each lookup. resolve first
 * cleans the path and answers with a redirect if it has to change; only a clean path is matched,
 * by exact pattern and then by longest subtree.
 */
#include "httpserver/router.hpp"

#include "httpserver/request_target.hpp"

namespace httpserver {

void Router::add(std::string pattern, Handler handler, BodyRule body) {
  for (auto& route : routes_) {
    if (route.pattern == pattern) {
      route.handler = std::move(handler);
      route.body = body;
      return;
    }
  }
  // Growing the list can move the routes, so a Route pointer from resolve is good only until the
  // next add.
  routes_.push_back(Route{std::move(pattern), std::move(handler), body});
}

const Route* Router::exact(std::string_view path) const {
  for (const auto& route : routes_) {
    if (route.pattern == path) return &route;
  }
  return nullptr;
}

const Route* Router::longest(std::string_view path) const {
  const Route* best = nullptr;
  for (const auto& route : routes_) {
    const auto& p = route.pattern;
    // No ties arise: two prefixes of one path with equal length are the same pattern, which add
    // stores once.
    if (p.back() == '/' && path.starts_with(p) && (!best || p.size() > best->pattern.size())) {
      best = &route;
    }
  }
  return best;
}

Router::Match Router::resolve(std::string_view path, std::string_view rawQuery) const {
  auto withQuery = [&](const std::string& p) {
    std::string location = escapePath(p);
    if (!rawQuery.empty()) {
      location.push_back('?');
      location.append(rawQuery);
    }
    return location;
  };
  std::string clean = cleanPath(path);
  // Checked before the redirect for cleaning, so "/x/../crmfiles" reaches "/crmfiles/" in one
  // step, not two. A pattern registered without the slash takes precedence.
  if (clean.back() != '/' && !exact(clean) && exact(clean + "/")) {
    return {nullptr, withQuery(clean + "/")};
  }
  if (clean != path) return {nullptr, withQuery(clean)};
  if (const Route* route = exact(path)) return {route, {}};
  return {longest(path), {}};
}

}  // namespace httpserver
