/*
 * Posts a local image to the platform and takes the media id from the JSON reply. uploadImageAsync
 * gets a URL with the token in it, sends the file, and on a rejected token builds a new URL and
 * sends once more. Failures end as an empty id, with the missing token logged here.
 */
#include "platform/media.hpp"

#include "base/json.hpp"
#include "base/log.hpp"
#include "platform/access_token.hpp"
#include "platform/settings.hpp"
#include "platform/upload.hpp"

namespace platform {

namespace {

UrlResult mediaPostURL(const std::string& t, TokenResult token) {
  // Braced initialisers are evaluated left to right, so token.err is copied before token is moved
  // from.
  if (!token.err.empty()) return {"", token.err, std::move(token)};
  std::string url =
      settings().apiBase + "/cgi-bin/media/upload?access_token=" + token.token + "&type=" + t;
  return {std::move(url), "", std::move(token)};
}

boost::asio::awaitable<UrlResult> postImageURLAsync() {
  TokenResult token = co_await getAccessTokenAsync();
  co_return mediaPostURL("image", std::move(token));
}

// Text that is not a JSON object gives an empty MediaID; the parse error is dropped because
// callers look only at the id.
MediaID decodeMediaID(const std::string& text) {
  std::string ignored;
  MediaID id;
  if (auto v = base::parseJson(text, ignored); v && v->is_object()) {
    base::JsonFields fields(v->get_object(), "MediaID");
    fields.read("type", id.Type);
    fields.read("media_id", id.MediaID);
    fields.read("created_at", id.CreateAt);
    fields.read("thumb_media_id", id.ThumbMediaID);
  }
  return id;
}

}  // namespace

UrlResult getMediaPostURL(const std::string& t) { return mediaPostURL(t, getAccessToken()); }

UrlResult getPostImageURL() { return getMediaPostURL("image"); }

boost::asio::awaitable<std::string> uploadImageAsync(std::string filename) {
  UrlResult url = co_await postImageURLAsync();
  if (!url.err.empty()) {
    base::logLine("image " + filename + " not uploaded: no access token", base::Priority::error);
    co_return std::string();
  }
  // On failure the reply text is empty and decodes to nothing.
  TextResult reply = co_await postFileFormAsync(filename, url.url, "media");
  // Recovery needs the token that was actually sent, so url is replaced only afterwards. The
  // second reply is not checked again, which limits the upload to two attempts.
  if (recoverRejectedToken("media upload", reply.text, url.token)) {
    url = co_await postImageURLAsync();
    if (!url.err.empty()) {
      base::logLine("image " + filename + " not uploaded: no access token", base::Priority::error);
      co_return std::string();
    }
    reply = co_await postFileFormAsync(filename, url.url, "media");
  }
  co_return decodeMediaID(reply.text).MediaID;
}

}  // namespace platform
