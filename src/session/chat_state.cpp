/*
 * Keeps each chat state in two places, a shared Redis record and a local JSON file, in the same
 * encoding. Reading asks Redis first and turns to the file only when Redis cannot be reached;
 * writing goes to both. What getCurrentState read can be handed to setCurrentState, which then
 * skips replacing a file that would not change. Names are checked before a key or path is built
 * from them.
 */
#include "session/chat_state.hpp"

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/log.hpp"
#include "session/file_info.hpp"
#include "session/shared_records.hpp"

namespace session {
namespace {

// The bytes must be the same for equal states, because setCurrentState compares them with the
// file's; a change of order or spacing makes existing files be rewritten. `response` is left out
// on purpose of being memory-only.
std::string encodeChatState(const ChatState& s) {
  std::string out = "{\"OpenID\":";
  base::appendJsonString(out, s.OpenID);
  out += ",\"Procedure\":";
  base::appendJsonString(out, s.Procedure);
  out += ",\"Name\":";
  base::appendJsonString(out, s.Name);
  out += fmt::format(",\"Expire\":{},\"Save\":", s.Expire);
  base::appendJsonMap(out, s.Save);
  out += '}';
  return out;
}

// Fills `s` from `text`; returns the decoder's error text, empty when all went well. Fields
// decoded before a type fault keep their values; text that is not JSON fills nothing.
std::string decodeChatState(std::string_view text, ChatState& s) {
  std::string error;
  auto value = base::parseJson(text, error);
  if (!value) return error;
  // A fresh state then keeps its empty OpenID, so getCurrentState reports a wrong owner unless the
  // empty OpenID was asked for.
  if (value->is_null()) return {};  // null decodes to no change
  if (!value->is_object()) {
    return fmt::format("json: cannot unmarshal {} into Go value of type session.chatState",
                       base::jsonKind(*value));
  }
  base::JsonFields fields(value->get_object(), "chatState");
  fields.read("OpenID", s.OpenID);
  fields.read("Procedure", s.Procedure);
  fields.read("Name", s.Name);
  fields.read("Expire", s.Expire);
  fields.read("Save", s.Save);
  // The reads above are not checked one by one; a type fault in them shows only here.
  return fields.error();
}

bool namesAreSafe(const std::string& openID, const std::string& procedure) {
  return isSafeFileName(openID) && isSafeFileName(procedure);
}

// Logs and returns the refusal of whichever of the two names is unsafe.
std::string refuseNames(const std::string& openID, const std::string& procedure) {
  // When both names are unsafe only the OpenID is reported, which keeps a refusal to one line.
  // Call it only after namesAreSafe has failed.
  std::string text = isSafeFileName(openID) ? unsafeNameText("procedure name", procedure)
                                            : unsafeNameText("OpenID", openID);
  base::logLine(text, base::Priority::warning);
  return text;
}

}  // namespace

// Refuses silently, so callers check the names first and log through refuseNames. An empty
// procedure gives "procedure//u.json", which the file system takes as "procedure/u.json".
std::string getProcedurePath(const std::string& openID, const std::string& procedure) {
  if (!namesAreSafe(openID, procedure)) return {};
  std::string path = fmt::format("{}/{}/{}.json", kProcedureDir, procedure, openID);
  ensurePathExist(path);
  return path;
}

std::pair<ChatState, std::string> getCurrentState(const std::string& openID,
                                                  const std::string& procedure, StoreRead* read) {
  if (!namesAreSafe(openID, procedure)) return {ChatState{}, refuseNames(openID, procedure)};
  std::string path;
  StoreRead local;
  StoreRead& file = read ? *read : local;
  // Reachable without a text means that the record does not exist; the local file is not consulted
  // then, even if there is one.
  if (SharedRead shared = readShared(stateKey(openID, procedure)); shared.reachable) {
    path = stateKey(openID, procedure);
    if (!shared.text) return {ChatState{}, fmt::format("read {}: no such record", path)};
    file = StoreRead{};  // a record in Redis is never taken as a file's
    file.bytes = std::move(*shared.text);
  } else {
    path = getProcedurePath(openID, procedure);
    // A known absence gets the same error code a failed read would give, so both take the unlogged
    // path below.
    auto ec = isKnownAbsent(path) ? std::error_code(ENOENT, std::system_category())
                                  : readStoreFile(path, file);
    if (ec) {
      if (ec != std::errc::no_such_file_or_directory) {
        base::logLine("Error session reading " + path, base::Priority::error);
      }
      return {ChatState{}, fmt::format("read {}: {}", path, ec.message())};
    }
  }
  ChatState state;
  // A decoding error is logged but not returned. {"OpenID":"u","Procedure":"p","Expire":"soon"}
  // read for "u" and "p" passes both checks below and comes back with Expire 0 and an empty error
  // text.
  if (std::string error = decodeChatState(file.bytes, state); !error.empty()) {
    base::logError("Session Content [path={}] not correct: ", path);
    base::logLine(error, base::Priority::error);
  }
  if (state.OpenID != openID) {
    std::string error = "Error: State for " + openID + " is actually for " + state.OpenID;
    return {std::move(state), std::move(error)};
  }
  if (state.Procedure != procedure) {
    std::string error = "Error: Proecdure for " + procedure + " is actually for " + state.Procedure;
    return {std::move(state), std::move(error)};
  }
  return {std::move(state), std::string()};
}

std::string setCurrentState(const std::string& openID, const std::string& procedure,
                            ChatState state, const StoreRead* read) {
  if (!namesAreSafe(openID, procedure)) return refuseNames(openID, procedure);
  // Stamped on this function's own copy, so that the ownership checks in getCurrentState pass when
  // the record is read back.
  state.OpenID = openID;
  state.Procedure = procedure;
  // Encoding cannot fail: every field is a text, an integer or a map of texts.
  std::string text = encodeChatState(state);
  // Written through: the file is this instance's copy while Redis is away.
  const bool shared = writeShared(stateKey(openID, procedure), text, state.Expire);
  std::string path = getProcedurePath(openID, procedure);
  // Tested only after the Redis write, so an unchanged file never keeps the shared record from
  // being refreshed.
  if (read && holdsAlready(*read, path, text)) return {};  // writing would change nothing
  if (auto ec = replaceStoreFile(path, text)) {
    std::string error = fmt::format("write {}: {}", path, ec.message());
    base::logLine("write state error" + path, base::Priority::error);
    base::logLine(error, base::Priority::error);
    // A failed file write is an error for the caller only when Redis did not take the record
    // either; otherwise it is just logged.
    if (!shared) return error;
  }
  return {};
}

std::string saveChatState(const std::string& openID, const std::string& procedure,
                          const ChatState& state, const StoreRead* read) {
  // Comes before the name check, so an expired state under an unsafe name is dropped without a log
  // line. Redis is left untouched too.
  if (isExpired(state.Expire)) return {};
  return setCurrentState(openID, procedure, state, read);
}

}  // namespace session
