#include "platform/media.hpp"

#include "base/json.hpp"
#include "base/log.hpp"
#include "platform/access_token.hpp"
#include "platform/settings.hpp"
#include "platform/upload.hpp"

namespace platform {

UrlResult getMediaPostURL(const std::string& t) {
  TokenResult token = GetAccessToken();
  if (!token.err.empty()) return {"", token.err, std::move(token)};
  std::string url =
      settings().apiBase + "/cgi-bin/media/upload?access_token=" + token.token + "&type=" + t;
  return {std::move(url), "", std::move(token)};
}

UrlResult getPostImageURL() { return getMediaPostURL("image"); }

std::string uploadImage(const std::string& filename) {
  UrlResult url = getPostImageURL();
  if (!url.err.empty()) {
    base::logLine("image " + filename + " not uploaded: no access token");
    return {};
  }
  // On failure the reply text is empty and decodes to nothing.
  TextResult reply = postFileForm(filename, url.url, "media");
  if (recoverRejectedToken("media upload", reply.text, url.token)) {
    url = getPostImageURL();
    if (!url.err.empty()) {
      base::logLine("image " + filename + " not uploaded: no access token");
      return {};
    }
    reply = postFileForm(filename, url.url, "media");
  }
  std::string ignored;
  MediaID id;
  if (auto v = base::parseJson(reply.text, ignored); v && v->is_object()) {
    base::JsonFields fields(v->get_object(), "MediaID");
    fields.read("type", id.Type);
    fields.read("media_id", id.MediaID);
    fields.read("created_at", id.CreateAt);
    fields.read("thumb_media_id", id.ThumbMediaID);
  }
  return id.MediaID;
}

}  // namespace platform
