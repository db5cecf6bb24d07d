// Upload of a local image to the platform as temporary media. Stateless: safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "platform/kf.hpp"

namespace platform {

// The platform's reply to an upload; only MediaID is used.
struct MediaID {
  std::string Type;           // "type"
  std::string MediaID;        // "media_id"
  std::int64_t CreateAt = 0;  // "created_at"
  std::string ThumbMediaID;   // "thumb_media_id"
};

// PlatformAPIBase + "/cgi-bin/media/upload?access_token=<token>&type=<t>", both as they are.
UrlResult getMediaPostURL(const std::string& t);
// getMediaPostURL("image").
UrlResult getPostImageURL();

// Uploads the file (form field "media", the whole path as file name) and returns the media id,
// or "" when anything failed (no token: one log line and nothing sent). The token is obtained
// before the file is looked at. A reply rejecting the token is recovered from once: the file is
// uploaded again with a renewed token (recoverRejectedToken). The file is neither changed nor
// deleted.
// For a coroutine on an event loop (getAccessTokenAsync, postFileFormAsync).
boost::asio::awaitable<std::string> uploadImageAsync(std::string filename);

}  // namespace platform
