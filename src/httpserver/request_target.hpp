#pragma once
// The parts of a request target that routing and the handlers use, and the path rules of the
// route table: percent-decoding, cleaning ("." and ".." elements, repeated slashes) and the
// escaping of a path written back into a Location header. Pure functions, safe on any thread.
#include <string>
#include <string_view>

namespace httpserver {

// Splits an origin-form ("/a/b?q") or absolute-form ("http://h/a/b?q") request target into its
// percent-decoded path and its raw query (without "?"). False when the target is neither, when
// the path holds a bad percent escape, or when it decodes to a NUL byte.
bool splitTarget(std::string_view target, std::string& path, std::string& rawQuery);

// The canonical form of a request path: rooted, "." and ".." elements resolved (".." at the root
// stays at the root), repeated slashes folded, a final "/" kept. "" becomes "/".
std::string cleanPath(std::string_view path);

// Escapes a decoded path for a URL: bytes other than letters, digits, "-._~" and "/$&+,;=@"
// become %XX.
std::string escapePath(std::string_view path);

// True when `path` has a ".." element, elements being split at "/" and "\".
bool containsDotDot(std::string_view path);

}  // namespace httpserver
