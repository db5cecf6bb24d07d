#pragma once
// Small file-system helpers with the system's permission rules: files 0600, directories 0700.
// Every function is safe to call from several threads; none keeps state.
#include <sys/types.h>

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
std::error_code replaceFileAtomic(const std::string& path, std::string_view data,
                                  mode_t mode = 0600);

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
