#pragma once
// Clean-up after a crash: a write of a session or chat-state file that the process did not live
// to finish can leave its temporary file (".<OpenID>.json.tmp<nine digits>", see
// base::replaceFileAtomic) beside the record it was to replace. Nothing else would ever remove it.
#include <cstddef>

namespace session {

// Removes those temporary files from kSessionDir, kProcedureDir and every kProcedureDir/<name>/,
// and nothing else: no other name, no directory, no symbolic link, no other directory. Returns
// how many were removed; missing directories count 0. For start-up, before any message is
// handled: a write in progress would lose its file.
std::size_t removeUnfinishedWrites();

}  // namespace session
