/*
 * Splits a query string into pairs first and decodes each half afterwards, so an escaped separator
 * stays data: "a%3Db=c=d" gives the key "a=b" with the value "c=d".
 */
#include "httpserver/form_query.hpp"

#include <boost/url/pct_string_view.hpp>
#include <optional>

namespace httpserver {
namespace {

std::optional<std::string> unescapeComponent(std::string_view text) {
  auto pct = boost::urls::make_pct_string_view(text);
  if (!pct) return std::nullopt;
  boost::urls::encoding_opts options;
  options.space_as_plus = true;
  return pct->decode(options);
}

}  // namespace

QueryValues parseQuery(std::string_view rawQuery) {
  QueryValues values;
  while (!rawQuery.empty()) {
    auto amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    // Only a raw ";" rejects the pair; "%3B" passes because this test runs before decoding.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    auto key = unescapeComponent(pair.substr(0, eq));
    auto value =
        unescapeComponent(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    values[*key].push_back(std::move(*value));
  }
  return values;
}

const std::string* firstValue(const QueryValues& values, std::string_view key) {
  auto it = values.find(key);
  // The pointer refers into `values`, so it is valid only while that entry lives unchanged.
  return it == values.end() || it->second.empty() ? nullptr : &it->second.front();
}

}  // namespace httpserver
