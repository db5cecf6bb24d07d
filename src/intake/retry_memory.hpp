#pragma once
// The retry cache's memory across a restart: at an orderly stop the messages still inside the
// retry window, with their replies, are written to a file in the working directory; the next
// start reads back those still inside the window and removes the file. So a platform retry that
// reaches the new process gets the first handling's reply, and no side effect of the message
// (a customer-service text, a procedure step) happens twice.
//
// The file: one JSON object {"Saved": <Unix ms>, "Messages": [{"Identity": ..., "FirstSeen":
// <Unix ms of the first attempt>, "Reply": <base64 of the reply's bytes>, "DeadlinePassed":
// bool}, ...]}, written atomically with mode 0600 (it holds what the server answered followers).
#include <chrono>
#include <cstddef>
#include <string>

#include "intake/retry_cache.hpp"

namespace intake {

// Its name in the working directory.
inline constexpr const char* kRetryMemoryFile = "retry_memory.json";

using WallClock = std::chrono::system_clock;

// Writes what `cache` remembers to `path`: the number of messages written, or -1 with `error`
// set when the file could not be written (the previous file, if any, is then untouched).
long saveRetryMemory(const RetryCache& cache, const std::string& path, WallClock::time_point now,
                     std::string& error);

// Reads `path` into `cache` (which has admitted nothing yet) and removes the file: the number of
// messages taken (those still inside the window). A missing file is 0; a file that cannot be
// read or parsed is removed too, with -1 and `error` set.
long loadRetryMemory(RetryCache& cache, const std::string& path, WallClock::time_point now,
                     std::string& error);

}  // namespace intake
