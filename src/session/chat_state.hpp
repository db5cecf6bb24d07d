#pragma once
// Chat states: where a user stands in a procedure (a multi-step dialogue). One JSON file per
// procedure and user:
//
//   procedure/<procedure>/<OpenID>.json   (the empty procedure names procedure/<OpenID>.json)
//   {"OpenID":"..","Procedure":"..","Name":"..","Expire":123,"Save":{..}|null}
//
// Compact, members in this order, "Save" members in ascending byte order of their keys; written
// with permission bits 0600 by replacing the file atomically, so a reader never sees a torn file.
// An OpenID or procedure name that could leave its directory (see isSafeFileName) never reaches
// the file system: it is logged once and treated as a user without a state file.
//
// A user's files are touched only by that user's worker, one message at a time; the functions
// keep no state and may run for different users on several threads at once.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.hpp"
#include "session/file_info.hpp"

namespace session {

// The chat state of a user in a procedure. Empty: all texts empty, Expire 0, no map.
struct ChatState {
  std::string OpenID;                   // the user the state belongs to
  std::string Procedure;                // the procedure it belongs to
  std::string Name;                     // current step; empty or "delete" ends the procedure
  std::int32_t Expire = 0;              // Unix second after which the state is void
  std::optional<base::StringMap> Save;  // kept with the state; nullopt is JSON null
  std::string response;                 // in memory only: the reply text for the current message

  friend bool operator==(const ChatState&, const ChatState&) = default;
};

// Root directory of the chat-state files, relative to the working directory.
inline constexpr std::string_view kProcedureDir = "procedure";

// The file of `openID`'s state in `procedure`; makes sure its directory exists. Returns the
// empty text, touching nothing, when either name fails isSafeFileName.
std::string getProcedurePath(const std::string& openID, const std::string& procedure);

// Reads `openID`'s state in `procedure`. The error text is empty when the file was read, belongs
// to `openID` and to `procedure`; otherwise it says why:
// - the file cannot be read (missing, or present but unreadable, which alone is logged as
//   "Error session reading " + path): an empty state;
// - an unsafe name (logged): an empty state;
// - the state names another user ("Error: State for <openID> is actually for <OpenID>") or
//   another procedure ("Error: Proecdure for <procedure> is actually for <Procedure>"): the state
//   as read. Neither is logged here.
// Text that does not decode is logged (the path line, then the decoder's error) and the fields
// decoded before the fault are kept; the ownership checks then decide. When `read` is given and
// the file was read, it gets the path, bytes and status read (for setCurrentState).
std::pair<ChatState, std::string> getCurrentState(const std::string& openID,
                                                  const std::string& procedure,
                                                  StoreRead* read = nullptr);

// Writes `state` as `openID`'s state in `procedure`, with its OpenID and Procedure set to those
// two. Returns the error text, empty on success; a write failure is logged as
// "write state error" + path followed by the error, an unsafe name by one line, and the old file
// stays as it was. When `read` (from getCurrentState) shows that the file already holds exactly
// the bytes to write, with the store's mode, and has not changed since, it is left as it is.
std::string setCurrentState(const std::string& openID, const std::string& procedure,
                            ChatState state, const StoreRead* read = nullptr);

// As setCurrentState, except that an expired state is not written (a file already there stays)
// and gives no error.
std::string saveChatState(const std::string& openID, const std::string& procedure,
                          const ChatState& state, const StoreRead* read = nullptr);

}  // namespace session
