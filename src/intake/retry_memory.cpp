/*
 * Carries a RetryCache's built replies across a restart in one JSON file. Saving turns each
 * message's age into a wall-clock time, because ages come from a steady clock that another run
 * cannot rely on sharing; loading deletes the file, turns the times back into ages and lets the
 * cache refuse what its window no longer covers. Both directions return a count of messages, or -1
 * with the reason in `error`.
 */
#include "intake/retry_memory.hpp"

#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <system_error>

#include "base/base64.hpp"
#include "base/files.hpp"
#include "base/json.hpp"

namespace intake {
namespace {

std::int64_t unixMs(WallClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string serialize(const std::vector<RetryCache::Remembered>& messages,
                      WallClock::time_point now) {
  boost::json::array list;
  list.reserve(messages.size());
  for (const auto& m : messages) {
    boost::json::object o;
    o["Identity"] = m.identity;
    // With now at 1700000100000 and an age of 25000 this stores 1700000075000; a load 10 s later
    // gets an age of 35000, so time spent down counts.
    o["FirstSeen"] = unixMs(now) - m.age.count();
    o["Reply"] = base::encodeBase64(m.reply);
    o["DeadlinePassed"] = m.deadlinePassed;
    list.emplace_back(std::move(o));
  }
  boost::json::object root;
  root["Saved"] = unixMs(now);
  root["Messages"] = std::move(list);
  return boost::json::serialize(root);
}

// One message of the file; false when it is not what the server writes.
bool parseMessage(const boost::json::value& v, WallClock::time_point now,
                  RetryCache::Remembered& m) {
  const auto* o = v.if_object();
  if (!o) return false;
  const auto* identity = o->if_contains("Identity");
  const auto* first = o->if_contains("FirstSeen");
  const auto* reply = o->if_contains("Reply");
  const auto* late = o->if_contains("DeadlinePassed");
  // if_contains gives null for a missing key, so presence is tested before kind; the get_ calls
  // below rely on both.
  if (!identity || !identity->is_string() || !first || !first->is_int64() || !reply ||
      !reply->is_string() || !late || !late->is_bool()) {
    return false;
  }
  bool ok = false;
  m.identity = std::string(identity->get_string());
  m.reply = base::decodeBase64Partial(reply->get_string(), &ok);
  if (!ok) return false;
  // Negative when the wall clock was set back past FirstSeen; remember() refuses such an age.
  m.age = std::chrono::milliseconds(unixMs(now) - first->get_int64());
  m.deadlinePassed = late->get_bool();
  return true;
}

}  // namespace

long saveRetryMemory(const RetryCache& cache, const std::string& path, WallClock::time_point now,
                     std::string& error) {
  auto messages = cache.remembered();
  if (auto ec = base::replaceFileAtomic(path, serialize(messages, now), 0600)) {
    error = ec.message();
    return -1;
  }
  return static_cast<long>(messages.size());
}

long loadRetryMemory(RetryCache& cache, const std::string& path, WallClock::time_point now,
                     std::string& error) {
  std::string text;
  if (auto ec = base::readFile(path, text)) {
    if (ec == std::errc::no_such_file_or_directory) return 0;
    error = ec.message();
    return -1;
  }
  // Read once: whatever it holds, a later start must not answer from it again.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    // A file already gone is as good as deleted; another failure stops here, before a message is
    // taken.
    error = std::error_code(errno, std::generic_category()).message();
    return -1;
  }
  auto value = base::parseJson(text, error);
  const boost::json::array* list = nullptr;
  if (value && value->is_object()) {
    if (const auto* m = value->get_object().if_contains("Messages")) list = m->if_array();
  }
  if (!list) {
    if (error.empty()) error = "not a retry memory file";
    return -1;
  }
  long taken = 0;
  for (const auto& v : *list) {
    RetryCache::Remembered m;
    if (!parseMessage(v, now, m)) {
      // Messages taken before this one stay in the cache although the result is -1.
      error = "a message without its identity, time or reply";
      return -1;
    }
    if (cache.remember(m)) ++taken;
  }
  return taken;
}

}  // namespace intake
