#pragma once
// The process's two text outputs: the log (standard error, every line prefixed with the local
// time "YYYY/MM/DD HH:MM:SS ") and plain prints (standard output, written as given).
//
// Fixed texts: the words of log lines and of answers are fixed, because operators and their
// tools match on them; never reword one. A line's priority travels apart from its text: under
// journald (or when asked) a syslog prefix "<3>", "<4>" or "<6>" goes before the line, which the
// journal turns into the entry's priority and strips, so the text stays as it is.
//
// All calls are safe from any thread. An event-loop thread gathers its lines and writes them
// once per turn of its loop (see gatherOutputOnThisThread); any other thread writes each line at
// once. Every write call of a stream is made under that stream's lock, so lines are never torn
// or interleaved, and each thread's lines keep their order.
#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace base {

// What a line reports, as syslog priorities: a failure of an operation (error), a degraded or
// suspicious condition (warning), or anything else (info).
enum class Priority { error = 3, warning = 4, info = 6 };

// Writes one log line: the time prefix, the text, and a line feed unless the text already ends
// with one (so a text ending in "\r\n" ends its line with those two characters). With priority
// prefixes on, "<N>" goes before the line, and before each further line of a text holding line
// feeds, so every journal entry of it gets the priority.
void logLine(std::string_view text, Priority priority = Priority::info);

// logLine of the formatted text.
void vlogf(Priority priority, fmt::string_view format, fmt::format_args args);

// A formatted line of each priority.
template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  vlogf(Priority::info, format, fmt::make_format_args(args...));
}
template <typename... Args>
void logWarning(fmt::format_string<Args...> format, Args&&... args) {
  vlogf(Priority::warning, format, fmt::make_format_args(args...));
}
template <typename... Args>
void logError(fmt::format_string<Args...> format, Args&&... args) {
  vlogf(Priority::error, format, fmt::make_format_args(args...));
}

// Writes the line (an error), waits until all output has reached its file, and ends the process
// with exit status 1.
[[noreturn]] void logFatal(std::string_view text);

// Whether log lines carry the priority prefix: `automatic` (the start) puts it on when standard
// error is the journal's stream, i.e. when JOURNAL_STREAM names standard error's device and
// inode; `always` and `never` decide outright. Set once at start-up, before the loops run.
enum class PriorityPrefix { automatic, always, never };
void setPriorityPrefix(PriorityPrefix mode);

// True when `journalStream` ("<device>:<inode>", decimal, as systemd sets JOURNAL_STREAM) names
// the file of descriptor `fd`.
bool journalStreamNames(std::string_view journalStream, int fd);

// Writes text to standard output unchanged (no prefix, no line feed added).
void print(std::string_view text);

template <typename... Args>
void printf(fmt::format_string<Args...> format, Args&&... args) {
  print(fmt::format(format, std::forward<Args>(args)...));
}

// Blocks until everything logged or printed so far, on any thread, has been written.
void flushOutput();

// Makes the calling thread gather its output: lines wait in the thread's buffer until
// flushGatheredOutput() runs on it. `scheduleFlush` is called (on this thread) when the first
// line of a burst arrives; it must arrange for flushGatheredOutput() to run on this thread soon,
// typically by posting it to the thread's event loop, behind the work already ready there.
void gatherOutputOnThisThread(std::function<void()> scheduleFlush);

// Writes what the calling thread has gathered. WorkerPool::post calls it; call it before any
// other hand-off of work to a thread whose output must follow this thread's.
void flushGatheredOutput();

enum class Stream { log, print };

// Tests only: while set, finished lines (log lines with their prefix) go to the sink, on the
// caller's thread, instead of to the file descriptors. Pass nullptr to restore.
void setOutputSinkForTest(std::function<void(Stream, std::string_view)> sink);

}  // namespace base
