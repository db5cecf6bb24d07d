#pragma once
// The session store: one small JSON file per user, named by the user's OpenID:
//
//   sessions/<OpenID>.json
//   {"OpenID":"..","Procedure":"..","CreateAt":1,"UpdateAt":1,"Expire":3601,"KvPair":{..}|null}
//
// Compact, members in this order, "KvPair" members in ascending byte order of their keys; written
// with permission bits 0600 by replacing the file atomically, so a crash or a full disk never
// leaves a torn file. An OpenID that could leave "sessions" (see isSafeFileName) never reaches
// the file system: it is logged once and treated as a user without a session file.
//
// There is no lock: the session manager keeps each user's file to one task at a time. The
// functions keep no state and may run for different users on several threads at once.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.hpp"
#include "session/chat_state.hpp"
#include "session/file_info.hpp"

namespace session {

// How getCurrentSession made a record, and what it logged doing so.
struct SessionLoad {
  enum class Outcome {
    absent,       // no file (or record): a fresh record, nothing logged
    read,         // read and decoded
    unreadable,   // present but not readable: a fresh record
    undecodable,  // read, not decodable: a fresh record
    refused,      // an unsafe OpenID, never looked up: a fresh record
  };
  std::string openID;  // the user it was loaded for
  Outcome outcome = Outcome::absent;
  bool shared = false;  // from Redis rather than from a file
  StoreRead file;       // what was read from the file (path: the file's or the Redis key)
};

// The per-user session record.
struct OpenIDSessionData {
  std::string OpenID;                     // the user; names the file
  std::string Procedure;                  // procedure the user is in; empty when none
  std::int32_t CreateAt = 0;              // Unix second the record was made
  std::int32_t UpdateAt = 0;              // set when made, never advanced
  std::int32_t Expire = 0;                // Unix second after which the session is expired
  std::optional<base::StringMap> KvPair;  // carried through unchanged; nullopt is JSON null
  ChatState state;  // in memory only: the state the current message's handling produced
  // In memory only: how getCurrentSession made the record, shared by its copies; null for a
  // record made otherwise. It lets the procedure check of a live session stand in for a load
  // (recallSession) and Save leave a file that already holds the record alone.
  std::shared_ptr<const SessionLoad> load;

  // Keeps or removes the file: removes it when the record has expired or names no procedure,
  // writes the record otherwise. A write failure has been logged and is not passed on.
  void save() const;
};

// Directory of the session files, relative to the working directory.
inline constexpr std::string_view kSessionDir = "sessions";

// Lifetime in seconds of every record the store makes.
inline constexpr std::int32_t sessionLifetime = 3600;

// kSessionDir + "/" + openID + ".json"; makes sure "sessions" exists. Returns the empty text,
// touching nothing, when `openID` fails isSafeFileName.
std::string getSessionPath(const std::string& openID);

// A fresh record: CreateAt = UpdateAt = now, Expire = now + expire (wrapping), an empty KvPair,
// no procedure, an empty state. Writes nothing.
OpenIDSessionData createEmptySession(const std::string& openID, std::int32_t expire);

// Loads `openID`'s record, or makes a fresh one with the standard lifetime when there is no file,
// it cannot be read or does not decode (each failure logged). Keys absent from the file keep the
// fresh record's values; the file's "OpenID" is kept even when it names another user. The error
// text is always empty: every failure is absorbed into a fresh record. The record's `load` says
// how it was made.
std::pair<OpenIDSessionData, std::string> getCurrentSession(const std::string& openID);

// Stands in for getCurrentSession(openID) while the file is known not to have been written
// since `loaded` was loaded (the session manager writes it only once the live session is over):
// logs the lines that loading it again would log and makes sure "sessions" exists, without
// reading anything. True when the load read the record (loading again would give `loaded`),
// false when it made a fresh one (loading again would make another). `loaded.load` must be
// set, for `openID`.
bool recallSession(const std::string& openID, const OpenIDSessionData& loaded);

// Writes `ss` to the file of ss.OpenID. Returns the error text, empty on success; a failure is
// logged (the record's OpenID and JSON, then the error) and leaves the old file as it was. When
// the file already holds exactly these bytes with the store's mode, as found when `ss` was
// loaded and unchanged since, it is left as it is; the line of a write is logged all the same.
std::string writeSession(const OpenIDSessionData& ss);

// Removes `openID`'s session file when there is one; a failure to remove is logged.
void deleteSession(const std::string& openID);

}  // namespace session
