#include "session/chat_session.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/timefmt.hpp"
#include "session/file_info.hpp"
#include "session/shared_records.hpp"

namespace session {
namespace {

std::string encodeSession(const OpenIDSessionData& ss) {
  std::string out = "{\"OpenID\":";
  base::appendJsonString(out, ss.OpenID);
  out += ",\"Procedure\":";
  base::appendJsonString(out, ss.Procedure);
  out += fmt::format(",\"CreateAt\":{},\"UpdateAt\":{},\"Expire\":{},\"KvPair\":", ss.CreateAt,
                     ss.UpdateAt, ss.Expire);
  base::appendJsonMap(out, ss.KvPair);
  out += '}';
  return out;
}

// Fills `ss` from `text`; false when the text is not JSON or a value has the wrong type.
bool decodeSession(std::string_view text, OpenIDSessionData& ss) {
  std::string error;
  auto value = base::parseJson(text, error);
  if (!value) return false;
  if (value->is_null()) return true;  // null decodes to no change
  if (!value->is_object()) return false;
  base::JsonFields fields(value->get_object(), "openIDSessionData");
  fields.read("OpenID", ss.OpenID);
  fields.read("Procedure", ss.Procedure);
  fields.read("CreateAt", ss.CreateAt);
  fields.read("UpdateAt", ss.UpdateAt);
  fields.read("Expire", ss.Expire);
  fields.read("KvPair", ss.KvPair);
  return fields.error().empty();
}

// Logs and returns the refusal of an unsafe OpenID.
std::string refuseOpenID(const std::string& openID) {
  std::string text = unsafeNameText("OpenID", openID);
  base::logLine(text, base::Priority::warning);
  return text;
}

}  // namespace

std::string getSessionPath(const std::string& openID) {
  if (!isSafeFileName(openID)) return {};
  std::string path = fmt::format("{}/{}.json", kSessionDir, openID);
  ensurePathExist(path);
  return path;
}

OpenIDSessionData createEmptySession(const std::string& openID, std::int32_t expire) {
  const std::int32_t now = base::nowUnix32();
  OpenIDSessionData ss;
  ss.OpenID = openID;
  ss.CreateAt = now;
  ss.UpdateAt = now;
  ss.Expire = static_cast<std::int32_t>(static_cast<std::uint32_t>(now) +
                                        static_cast<std::uint32_t>(expire));
  ss.KvPair.emplace();
  return ss;
}

namespace {

using Outcome = SessionLoad::Outcome;

// The lines a load with this outcome logs after the path or key is known.
void logLoad(Outcome outcome, const std::string& where) {
  if (outcome == Outcome::absent || outcome == Outcome::refused) return;
  base::logf("read session from {}\r\n", where);
  if (outcome == Outcome::unreadable)
    base::logLine("Error session reading " + where, base::Priority::error);
  if (outcome == Outcome::undecodable)
    base::logError("Session Content [path={}] not correct: ", where);
}

// Reads the record into `ss` from Redis, when it is reachable; false when the file is to be used.
bool loadShared(const std::string& openID, OpenIDSessionData& ss, SessionLoad& load) {
  SharedRead shared = readShared(sessionKey(openID));
  if (!shared.reachable) return false;
  load.shared = true;
  load.file.path = sessionKey(openID);
  if (!shared.text) return true;
  load.outcome = decodeSession(*shared.text, ss) ? Outcome::read : Outcome::undecodable;
  load.file.bytes = std::move(*shared.text);
  return true;
}

void loadFile(const std::string& openID, OpenIDSessionData& ss, SessionLoad& load) {
  std::string path = getSessionPath(openID);
  // Opened directly: "not found" is the common case and needs no check of its own.
  auto ec = isKnownAbsent(path) ? std::make_error_code(std::errc::no_such_file_or_directory)
                                : readStoreFile(path, load.file);
  load.file.path = path;
  if (ec == std::errc::no_such_file_or_directory) return;
  if (ec) {
    load.outcome = Outcome::unreadable;
  } else {
    load.outcome = decodeSession(load.file.bytes, ss) ? Outcome::read : Outcome::undecodable;
  }
}

}  // namespace

std::pair<OpenIDSessionData, std::string> getCurrentSession(const std::string& openID) {
  OpenIDSessionData ss = createEmptySession(openID, sessionLifetime);
  auto load = std::make_shared<SessionLoad>();
  load->openID = openID;
  if (!isSafeFileName(openID)) {
    refuseOpenID(openID);
    load->outcome = Outcome::refused;
  } else if (!loadShared(openID, ss, *load)) {
    loadFile(openID, ss, *load);
  }
  logLoad(load->outcome, load->file.path);
  if (load->outcome == Outcome::undecodable) {
    ss = createEmptySession(openID, sessionLifetime);  // nothing decoded in part survives
  }
  ss.load = std::move(load);
  return {std::move(ss), std::string()};
}

bool recallSession(const std::string& openID, const OpenIDSessionData& loaded) {
  const SessionLoad& load = *loaded.load;
  if (load.outcome == Outcome::refused) {
    refuseOpenID(openID);
  } else if (!load.shared) {
    getSessionPath(openID);  // the directory, as a load makes sure of it
  }
  logLoad(load.outcome, load.file.path);
  return load.outcome == Outcome::read;
}

std::string writeSession(const OpenIDSessionData& ss) {
  if (!isSafeFileName(ss.OpenID)) return refuseOpenID(ss.OpenID);
  // Encoding cannot fail: every field is a text, an integer or a map of texts.
  std::string text = encodeSession(ss);
  // Written through: the file is this instance's copy while Redis is away.
  const bool shared = writeShared(sessionKey(ss.OpenID), text, ss.Expire);
  std::string path = getSessionPath(ss.OpenID);
  if (ss.load && ss.load->outcome == Outcome::read && !ss.load->shared &&
      holdsAlready(ss.load->file, path, text)) {
    // Writing would leave the file as it is; the write is said all the same.
    base::logLine("write session to " + path);
    return {};
  }
  if (auto ec = replaceStoreFile(path, text)) {
    std::string error = fmt::format("write {}: {}", path, ec.message());
    base::logError("Error writing session {}: \r\n {} \r\n", ss.OpenID, text);
    base::logLine(error, base::Priority::error);
    if (!shared) return error;
  }
  base::logLine("write session to " + (shared ? sessionKey(ss.OpenID) : path));
  return {};
}

void deleteSession(const std::string& openID) {
  if (!isSafeFileName(openID)) {
    refuseOpenID(openID);
    return;
  }
  // Deliberately not looked at: the file goes too, and a removal Redis missed is owed to it.
  (void)removeShared(sessionKey(openID));
  std::string path = getSessionPath(openID);
  std::error_code ec;  // a missing file is no error: nothing to remove
  if (!isKnownAbsent(path)) std::filesystem::remove(path, ec);
  if (ec) base::logLine(fmt::format("remove {}: {}", path, ec.message()), base::Priority::error);
}

void OpenIDSessionData::save() const {
  if (isExpired(Expire) || Procedure.empty()) {
    deleteSession(OpenID);
    return;
  }
  // Deliberately dropped: writeSession has logged the failure and nobody can act on it here.
  (void)writeSession(*this);
}

}  // namespace session
