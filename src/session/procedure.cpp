/*
 * Answers whether a user is inside a procedure and removes the state of a finished one. Both
 * isInProc overloads first obtain a session record, from the store or from the copy already
 * loaded, and hand it to inProcedure, which looks up the chat state that the record's Procedure
 * names. An expired record ends the check before that lookup. isEndingState is a separate question
 * which isInProc does not ask, so a live state named "delete" still counts as inside.
 */
#include "session/procedure.hpp"

#include <filesystem>
#include <system_error>

#include "base/log.hpp"
#include "session/chat_session.hpp"
#include "session/file_info.hpp"
#include "session/shared_records.hpp"

namespace session {

namespace {

// The check once the session record is known.
std::pair<bool, ChatState> inProcedure(const std::string& openID, const OpenIDSessionData& session,
                                       StoreRead* stateRead) {
  if (isExpired(session.Expire)) return {false, ChatState{}};
  auto [state, error] = getCurrentState(openID, session.Procedure, stateRead);
  // The state goes back even with a refusal, so a caller can get a filled state together with
  // false and must test the flag first.
  if (!error.empty()) return {false, std::move(state)};
  if (isExpired(state.Expire)) return {false, std::move(state)};
  return {true, std::move(state)};
}

}  // namespace

std::pair<bool, ChatState> isInProc(const std::string& openID) {
  auto [session, loadError] = getCurrentSession(openID);
  if (!loadError.empty()) return {false, ChatState{}};
  return inProcedure(openID, session, nullptr);
}

std::pair<bool, ChatState> isInProc(const std::string& openID, const OpenIDSessionData& loaded,
                                    StoreRead* stateRead) {
  if (!loaded.load || loaded.load->openID != openID) {
    auto [session, loadError] = getCurrentSession(openID);
    if (!loadError.empty()) return {false, ChatState{}};
    return inProcedure(openID, session, stateRead);
  }
  if (recallSession(openID, loaded)) return inProcedure(openID, loaded, stateRead);
  // A record that recallSession turns down is replaced by a new empty session, and the check goes
  // on with that.
  return inProcedure(openID, createEmptySession(openID, sessionLifetime), stateRead);
}

bool isEndingState(const ChatState& state) {
  return isExpired(state.Expire) || state.Name.empty() || state.Name == "delete";
}

void cleanProcedure(const std::string& openID, const std::string& procedure) {
  // Both names are checked before either goes into the Redis key or the path; a refused name
  // removes nothing, yet the closing line is still logged.
  if (!isSafeFileName(openID)) {
    base::logLine(unsafeNameText("OpenID", openID), base::Priority::warning);
  } else if (!isSafeFileName(procedure)) {
    base::logLine(unsafeNameText("procedure name", procedure), base::Priority::warning);
  } else {
    // Deliberately not looked at: the file goes too, and a removal Redis missed is owed to it.
    (void)removeShared(stateKey(openID, procedure));
    std::string path = getProcedurePath(openID, procedure);
    std::error_code ignored;  // a missing file is the common case; nothing to report
    if (!isKnownAbsent(path)) std::filesystem::remove(path, ignored);
  }
  base::logLine("Clearing [" + openID + "] @ [" + procedure + "]");
}

ValidationResult validateChineseName(const ChatState& /*s*/) {
  return {true, "通常中文名只有三个字或者四个字，比如 王更新，诸葛亮，司马相如，慕容白雪", "", ""};
}

// Iteration gives key order, "AskEmail" first, not the order written here.
const std::map<std::string, ChatState> statesGetBasicUserInfo = {
    {"Intro", ChatState{}},    {"AskName", ChatState{}},         {"AskEnglishName", ChatState{}},
    {"AskEmail", ChatState{}}, {"AskMobileNumber", ChatState{}}, {"AskProfilePhoto", ChatState{}},
    {"Done", ChatState{}},
};

const std::map<std::string, Validator> validateGetBasicUserInfo = {
    {"validateChineseName", &validateChineseName},
};

}  // namespace session
