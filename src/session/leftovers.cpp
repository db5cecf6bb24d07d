#include "session/leftovers.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/files.hpp"
#include "session/chat_session.hpp"
#include "session/chat_state.hpp"

namespace session {
namespace {

// Every record in the store is "<OpenID>.json".
bool isRecordName(std::string_view name) { return name.ends_with(".json"); }

}  // namespace

std::size_t removeUnfinishedWrites() {
  std::size_t removed = base::removeReplaceLeftovers(std::string(kSessionDir), isRecordName);
  const std::string procedures(kProcedureDir);
  removed += base::removeReplaceLeftovers(procedures, isRecordName);  // the empty procedure name
  std::error_code ec;
  for (std::filesystem::directory_iterator it(procedures, ec), end; !ec && it != end;
       it.increment(ec)) {
    // Symbolic links are not followed: the sweep stays inside the store.
    if (std::filesystem::is_directory(it->symlink_status(ec))) {
      removed += base::removeReplaceLeftovers(it->path().string(), isRecordName);
    }
  }
  return removed;
}

}  // namespace session
