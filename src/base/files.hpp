#pragma once
// Small file-system helpers with the system's permission rules: files 0600, directories 0700.
// Every function is safe to call from several threads; none keeps state.
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace base {

// Reads the whole file into `out`. On failure `out` is empty and the error is returned.
std::error_code readFile(const std::string& path, std::string& out);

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

// Creates a new file exclusively (O_EXCL) at dir + "/" + prefix + nine random digits, with
// permission bits `mode` (before the umask), retrying on names already taken. Returns the open
// descriptor and sets `path`; returns -1 with `ec` set on failure.
int createTempFile(const std::string& dir, std::string_view prefix, std::string& path,
                   std::error_code& ec, mode_t mode = 0600);

}  // namespace base
