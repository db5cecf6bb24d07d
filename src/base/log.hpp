#pragma once
// The process's two text outputs: the log (standard error, every line prefixed with the local
// time "YYYY/MM/DD HH:MM:SS ") and plain prints (standard output, written as given).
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

// Writes one log line: the time prefix, the text, and a line feed unless the text already ends
// with one (so a text ending in "\r\n" ends its line with those two characters).
void logLine(std::string_view text);

// logLine of the formatted text.
void vlogf(fmt::string_view format, fmt::format_args args);

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  vlogf(format, fmt::make_format_args(args...));
}

// Writes the line, waits until all output has reached its file, and ends the process with
// exit status 1.
[[noreturn]] void logFatal(std::string_view text);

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
