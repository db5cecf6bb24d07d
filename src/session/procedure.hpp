#pragma once
// Procedures: whether a user is inside one, when a state ends it, the removal of a finished
// procedure's state, and the step and validator tables of the basic-user-info procedure.
//
// A user is inside a procedure when the session record names one and has not expired, and that
// procedure's chat-state file exists, belongs to the user and the procedure, and has not expired.
// Everything but the tables runs on the user's worker; the tables are built before main and
// only read afterwards.
#include <map>
#include <string>
#include <utility>

#include "session/chat_session.hpp"
#include "session/chat_state.hpp"
#include "session/file_info.hpp"

namespace session {

// Whether `openID` is inside a procedure, with the state found: an empty state when the session
// record has expired, otherwise the state getCurrentState gave (empty, or as read). Reads the
// session file afresh; the "procedure" directory exists afterwards.
std::pair<bool, ChatState> isInProc(const std::string& openID);

// As isInProc(openID) for a user whose record `loaded` the session manager loaded for the live
// session: the record is not read again (see recallSession), so a message reads the session
// file once. A record that getCurrentSession did not make for `openID` is loaded afresh. When
// `stateRead` is given it gets what was read of the state file (see saveChatState).
std::pair<bool, ChatState> isInProc(const std::string& openID, const OpenIDSessionData& loaded,
                                    StoreRead* stateRead = nullptr);

// True when the state ends its procedure: it has expired, or its Name is empty or "delete".
bool isEndingState(const ChatState& state);

// Removes `openID`'s state file of `procedure` (a failure, a missing file say, is ignored), then
// logs "Clearing [" + openID + "] @ [" + procedure + "]".
void cleanProcedure(const std::string& openID, const std::string& procedure);

// The outcome of checking one input of a procedure.
struct ValidationResult {
  bool accept = false;  // the input is acceptable
  std::string Hint;     // guidance shown to the user
  std::string Error;
  std::string Warning;
};

using Validator = ValidationResult (*)(const ChatState& s);

// Validator of a name given in Chinese characters: accepts every state, with a hint on how such
// names look.
ValidationResult validateChineseName(const ChatState& s);

// The steps of the basic-user-info procedure by name, each an empty state: "Intro", "AskName",
// "AskEnglishName", "AskEmail", "AskMobileNumber", "AskProfilePhoto", "Done".
extern const std::map<std::string, ChatState> statesGetBasicUserInfo;

// The validators of that procedure by name: "validateChineseName".
extern const std::map<std::string, Validator> validateGetBasicUserInfo;

}  // namespace session
