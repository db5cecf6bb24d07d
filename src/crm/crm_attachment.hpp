#pragma once
// The CRM attachment cache: attachments are downloaded once from the CRM with its configured user
// (HTTP Basic authentication) into the attachment directory + "crm_attach_" + id, and served from
// that file ever after. Files are never expired or refreshed.
//
// The route adapter lives with the routes and awaits the coroutine forms on its loop: their
// downloads run there, their file work on the blocking pool. The blocking forms run the same
// coroutines on a private io_context (never call them on an event loop). Every function is
// safe to call from several threads: requests share nothing but the attachment directory, where a
// cached file only ever appears whole (atomic rename), so two first requests for one id may both
// download and the last one wins.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>
#include <string_view>

namespace crm {

// Where the CRM is and where its attachments are kept.
struct Settings {
  std::string baseURL;        // site address; the download query is appended directly
  std::string userName;       // CRM user of the downloads (HTTP Basic)
  std::string userPass;       // that user's password (secret)
  std::string attachmentDir;  // the cache directory, ending in "/"
};

// Start-up, from main, before any other call here; the settings are only read afterwards.
void configure(Settings settings);

// The value of the Authorization header for the CRM: "Basic " + base64(UserName ":" UserPass).
// A credential: never log it.
std::string crmAuthHeader();

// Result of a download: the new temporary file (owned by the caller) and the error text; on
// failure `file` is empty.
struct DownloadedFile {
  std::string file;
  std::string err;
};

// GETs the CRM's baseURL + "?entryPoint=download&id=" + id with the Authorization header into a
// new temporary file (the download client's temporary directory), and logs the file's name on a
// line of its own (an empty line when nothing was saved). An answer whose status is not 2xx (a
// 503, a login page) is a failed download like an unreachable CRM: its file is removed at once
// and "download <id> failed: CRM status <status>" is logged before the (empty) name line.
DownloadedFile crmDownloadAttachment(const std::string& id);
boost::asio::awaitable<DownloadedFile> crmDownloadAttachmentAsync(std::string id);

// Downloads the attachment and moves it to `path`, replacing any file there; returns "" or the
// error. The file at `path` is always whole: when the temporary file lies on another file system,
// it is copied into a new file beside `path` first, and that file is renamed over `path`. A
// temporary file that cannot be moved (the directory of `path` is missing or not writable) is
// removed, and "download <id> not kept: <reason>; the downloaded file is removed" logged.
std::string crmDownloadAttachmentAs(const std::string& id, const std::string& path);
boost::asio::awaitable<std::string> crmDownloadAttachmentAsAsync(std::string id, std::string path);

// True when `id` may name an attachment: not empty, only ASCII letters, digits, "-" and "_". No
// other id reaches the CRM or the file system.
bool isValidAttachmentID(std::string_view id);

// The attachment directory + "crm_attach_" + id (plain concatenation; `id` must be valid).
std::string cachedAttachmentName(const std::string& id);

// The cached file to serve for `id`, downloading it first when absent; "" when the answer is
// "not found". Logs "invalid fileID" for an id that is not valid (nothing else is done then) and
// "download <id> => <file>" before a download. A cached name too long for the file system is
// "not found" without a download, since the attachment could never be kept.
std::string cachedAttachmentFor(std::string_view id);
boost::asio::awaitable<std::string> cachedAttachmentForAsync(std::string id);

// Moves `from` onto `to` atomically; across file systems by way of a new temporary file in the
// directory of `to`. On failure `from` is left in place and nothing new remains beside `to`.
// Returns "" or the error text.
std::string moveFileAtomic(const std::string& from, const std::string& to);

// Removes from the attachment directory the temporary files of cross-file-system moves that the
// process did not live to finish (".crm_attach_<id>.tmp<nine digits>", see
// base::replaceFileAtomic), and nothing else. Returns how many were removed. For start-up,
// before serving: a move in progress would lose its file.
std::size_t removeUnfinishedCopies();

}  // namespace crm
