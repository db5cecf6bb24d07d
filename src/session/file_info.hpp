#pragma once
// File and time tests shared by the session store, the chat-state files and the CRM attachment
// cache. Stateless; safe to call from any thread.
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "base/files.hpp"

namespace session {

// What one read of a store file found: its path, its bytes and the file's status at the time.
struct StoreRead {
  std::string path;
  std::string bytes;
  base::FileStamp stamp;
};

// Reads the store file at `path` into `read` (its path, bytes and status); the error of the
// read, as base::readFile.
std::error_code readStoreFile(const std::string& path, StoreRead& read);

// True when writing `bytes` to `path` would leave the file as it is: `read` found exactly these
// bytes at this path, the file has not changed since (see base::stillUnchanged) and has the
// store's permission bits, 0600. Reads nothing.
bool holdsAlready(const StoreRead& read, const std::string& path, std::string_view bytes);

// False only when the file system reports that nothing exists at `path`; any other outcome of
// the status query (a permission failure included) counts as existing. Directories exist too.
bool isFileExist(const std::string& path);

// True exactly when the current Unix second, cut to signed 32 bits, is greater than `timestamp`.
bool isExpired(std::int32_t timestamp);

// Makes sure the directory holding `path` exists: the part before the last "/", cleaned
// lexically ("." when there is no "/"). When it is missing, logs "Creating path [" + dir + "]"
// and creates it with every missing parent, permission bits 0700. A failure to create is not
// reported: the file operation that follows fails and reports it. A directory known to exist
// (see watchStoreDirectories) is not checked again.
void ensurePathExist(const std::string& path);

// Lets ensurePathExist trust the directories it has made or seen, so the common path makes no
// file-system call for them: each is watched (inotify), and one that is removed or moved away is
// forgotten at once, so its next use checks and makes it again and logs as before. Each event
// loop thread (base::EventLoops) keeps its own watches, read on its own loop; other threads, and
// every thread without this call, check the directory at every use. Call once at start-up,
// before the loops run.
void watchStoreDirectories();

// True when `path` is known not to exist without asking the file system: its directory's entries
// are listed and kept up to date from the watch (only the session directory's and the procedure
// directory's own levels, while they hold at most 100,000 entries).
// False whenever that is not known; the caller then asks the file system as usual.
bool isKnownAbsent(const std::string& path);

// While one lives on a thread, isKnownAbsent brings what it knows up to date only at its first
// call instead of at every call: the checks made for one message see the directories as they
// were when it was taken, at one read of the watches. Not nested across messages.
class KnownEntriesScope {
 public:
  KnownEntriesScope();
  ~KnownEntriesScope();
  KnownEntriesScope(const KnownEntriesScope&) = delete;
  KnownEntriesScope& operator=(const KnownEntriesScope&) = delete;
};

// Replaces the file at `path` atomically with permission bits 0600. When the write fails
// because the directory has gone meanwhile, the directory is made again (ensurePathExist) and
// the write tried once more.
std::error_code replaceStoreFile(const std::string& path, std::string_view data);

// True when `name` can be joined into a path as one file or directory name without leaving the
// directory it is joined to: it holds no "/" and no NUL byte and is neither "." nor "..". The
// empty name is safe. OpenIDs and procedure names come from outside, so every path built from
// them is checked with this first.
bool isSafeFileName(std::string_view name);

// The one log line (and error text) for a name that failed isSafeFileName: `what` is "OpenID"
// or "procedure name"; the name is shown JSON-quoted so control bytes stay visible.
std::string unsafeNameText(std::string_view what, std::string_view name);

}  // namespace session
