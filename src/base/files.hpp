#pragma once
// Small file-system helpers with the system's permission rules: files 0600, directories 0700.
// Every function is safe to call from several threads; none keeps state.
#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace base {

// Reads the whole file into `out`. On failure `out` is empty and the error is returned.
std::error_code readFile(const std::string& path, std::string& out);

// The status of a file as it was when it was read: which file it was, its size, its last
// change and its owner and mode. Taken so that a later write of the same bytes can be left out
// without reading the file again (see stillUnchanged).
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
  mode_t mode = 0;  // permission bits
  uid_t owner = 0;
  // False when the file had been modified so shortly before the read that a change in the same
  // tick of the file system's clock would leave its times as they are: it is then never taken
  // as unchanged.
  bool settled = false;
};

// As readFile, and sets `stamp` to the status of the file read (taken before its bytes are).
std::error_code readFile(const std::string& path, std::string& out, FileStamp& stamp);

// True when the file at `path` (not following a symbolic link) is, by its status, the very file
// `stamp` was taken of, unchanged since, owned by this process's user and with permission bits
// exactly `mode`: it then still holds the bytes read with the stamp. False whenever that is not
// certain; the caller then writes as usual.
bool stillUnchanged(const std::string& path, const FileStamp& stamp, mode_t mode);

// Replaces the file at `path` with `data` atomically: the bytes go to a new temporary file in the
// same directory, which is then renamed over `path`. A reader sees the old or the new content,
// never a part; after a failure (a full disk, say) the old file is untouched and no temporary
// file is left. The new file has permission bits `mode` (before the umask).
//
// Where the file system allows it the temporary file has no name while it is filled (O_TMPFILE):
// it is linked as "." + name + ".tmp" + nine digits only once complete, and at once renamed over
// `path`, so a crash leaves nothing behind, or at most one complete file. Elsewhere that name is
// created first and filled, and a crash mid-write leaves it: removeReplaceLeftovers sweeps those.
std::error_code replaceFileAtomic(const std::string& path, std::string_view data,
                                  mode_t mode = 0600);

// As replaceFileAtomic, with the new content written by `fill` to the descriptor it is given
// (open for writing, at offset 0); an error from `fill` abandons the new file. When an unnamed
// file cannot be linked (no /proc) `fill` runs again on a named one, so it must write the whole
// content each time it is called.
std::error_code replaceFileAtomicWith(const std::string& path,
                                      const std::function<std::error_code(int fd)>& fill,
                                      mode_t mode = 0600);

// The name of the file that a temporary file of replaceFileAtomic was to replace: `name` for a
// file named "." + name + ".tmp" + nine digits, nullopt for every other name.
std::optional<std::string_view> replacedNameOf(std::string_view tempName);

// Removes from `dir` the regular files that replaceFileAtomic left there when the process ended
// mid-write: those whose name replacedNameOf recognises and whose replaced name satisfies
// `isOwn`. Nothing else is touched (other names, directories, symbolic links). Returns how many
// were removed; a directory that is missing or cannot be read counts 0. Not for use while writes
// into `dir` may be in progress.
std::size_t removeReplaceLeftovers(const std::string& dir,
                                   const std::function<bool(std::string_view name)>& isOwn);

// removeReplaceLeftovers for the one file `path`: its directory, its own temporary files only.
std::size_t removeReplaceLeftoversOf(const std::string& path);

// True unless the file system reports that nothing exists at `path` (a permission failure
// counts as existing).
bool pathExists(const std::string& path);

// Creates `dir` and every missing parent with permission bits `mode`.
std::error_code makeDirs(const std::string& dir, mode_t mode = 0700);

// The system temporary directory: $TMPDIR, or "/tmp" when unset or empty.
std::string tempDir();

// Test hook: every file operation of this header on the store's files reaches `observer` with the
// path it works on (readFile: read; replaceFileAtomic and replaceFileAtomicWith: replace;
// stillUnchanged: check). nullptr removes it. Not to be changed while other threads use files.
enum class FileOp { read, replace, check };
void setFileObserverForTest(std::function<void(FileOp, const std::string& path)> observer);

// Creates a new file exclusively (O_EXCL) at dir + "/" + prefix + nine random digits, with
// permission bits `mode` (before the umask), retrying on names already taken. Returns the open
// descriptor and sets `path`; returns -1 with `ec` set on failure.
int createTempFile(const std::string& dir, std::string_view prefix, std::string& path,
                   std::error_code& ec, mode_t mode = 0600);

}  // namespace base
