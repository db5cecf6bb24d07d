/*
 * Finds the mock platform, reads the message bodies it recorded for one follower and turns them
 * into lines for a person. Every problem on the way, from an unreadable config to a bad answer,
 * yields an empty optional and not an error, so the view can drop out without failing the
 * exchange. Bodies travel as JSON text and are parsed again when described.
 */
#include "kf_view.hpp"

#include <boost/json.hpp>

#include "base/files.hpp"
#include "base/json.hpp"
#include "sim_http.hpp"

namespace wxsim {
namespace {

// A missing key and a value that is not a string both give "", so the callers below need no checks
// of their own.
std::string textOf(const boost::json::object& o, const char* key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The slash is kept so a file name can be appended directly: "conf/a.json" gives "conf/", and
// "a.json" gives "", the current directory.
std::string directoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool isLoopback(const std::string& origin) {
  for (const char* prefix : {"http://127.", "http://localhost", "http://[::1]"}) {
    if (origin.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> mockOrigin(const std::optional<std::string>& given,
                                      const std::string& configPath) {
  // A given value settles it: "none" does not fall back to the config file, and another origin is
  // used without the loopback test.
  if (given) return *given == "none" ? std::nullopt : given;
  std::string text;
  if (base::readFile(directoryOf(configPath) + "deploy_config.json", text)) return std::nullopt;
  std::string error;
  auto v = base::parseJson(text, error);
  if (!v || !v->is_object()) return std::nullopt;
  std::string base = textOf(v->get_object(), "PlatformAPIBase");
  // A config that points at the real platform ends here, so the mock's own paths are not requested
  // from it. A missing PlatformAPIBase is "" and ends here too.
  if (!isLoopback(base)) return std::nullopt;
  return base;
}

std::optional<std::vector<std::string>> kfSent(const std::string& origin,
                                               const std::string& openID) {
  // The wait is a fixed 3000 ms, whatever --timeout says.
  HttpRequest request{"GET", withQuery(origin + "/_mock/kf_sent", {{"touser", openID}}), "", 3000};
  HttpAnswer answer;
  if (httpExchange(request, origin, answer) || answer.status != 200) return std::nullopt;
  std::string error;
  auto v = base::parseJson(answer.body, error);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& body : v->get_array()) out.push_back(boost::json::serialize(body));
  return out;
}

std::string describeKfMessage(const std::string& body) {
  std::string error;
  auto v = base::parseJson(body, error);
  if (!v || !v->is_object()) return body;
  const auto& o = v->get_object();
  const std::string kind = textOf(o, "msgtype");
  // "msgtype" names the key that holds the content: {"msgtype":"text","text":{"content":"hi"}}
  // becomes "text: hi". When that key holds no object, the whole body is shown.
  const auto* part = o.if_contains(kind);
  if (!part || !part->is_object()) return kind + ": " + body;
  const auto& inner = part->get_object();
  if (kind == "text") return "text: " + textOf(inner, "content");
  if (kind == "image" || kind == "voice") return kind + ": media " + textOf(inner, "media_id");
  if (kind == "video") {
    return "video: media " + textOf(inner, "media_id") + ", \"" + textOf(inner, "title") + "\"";
  }
  if (kind == "music")
    return "music: \"" + textOf(inner, "title") + "\" " + textOf(inner, "musicurl");
  if (kind == "news") {
    std::string out = "news:";
    if (const auto* a = inner.if_contains("articles"); a && a->is_array()) {
      for (const auto& article : a->get_array()) {
        // An entry that is not an object is passed over; the other articles still appear.
        if (!article.is_object()) continue;
        out += " \"" + textOf(article.get_object(), "title") + "\" " +
               textOf(article.get_object(), "url");
      }
    }
    return out;
  }
  // A kind without a format of its own is shown whole, so no message disappears from the list.
  return kind + ": " + body;
}

std::string describeKfMessages(const std::vector<std::string>& sent) {
  if (sent.empty()) return "customer-service messages: none\n";
  std::string out = "customer-service messages:\n";
  for (std::size_t i = 0; i < sent.size(); ++i) {
    out += "  " + std::to_string(i + 1) + ". " + describeKfMessage(sent[i]) + "\n";
  }
  return out;
}

}  // namespace wxsim
