#pragma once
// The process's own metrics in the names every Prometheus client library uses
// (process_cpu_seconds_total, process_resident_memory_bytes, ...), read from /proc at each
// scrape. Linux only.
#include <optional>
#include <string_view>

namespace metrics {

struct ProcessSample {
  double cpuSeconds = 0;        // user and system CPU time
  double residentBytes = 0;     // resident set size
  double virtualBytes = 0;      // virtual memory size
  double openFds = 0;           // open file descriptors
  double maxFds = 0;            // the soft limit on descriptors
  double startTimeSeconds = 0;  // Unix time at which the process started
};

// The fields of a /proc/<pid>/stat line that the sample needs, in the kernel's units.
struct ProcStat {
  double utimeTicks = 0, stimeTicks = 0;
  double startTicks = 0;  // clock ticks after boot
  double vsizeBytes = 0;
  double rssPages = 0;
};

// Reads a /proc/<pid>/stat line; nullopt when it does not have the kernel's layout. The command
// name may hold blanks and parentheses: the fields are counted from its last ')'.
std::optional<ProcStat> parseProcStat(std::string_view line);

// The "btime" (boot time, Unix seconds) of /proc/stat's text; nullopt when absent.
std::optional<double> parseBootTime(std::string_view procStat);

// The calling process's sample; nullopt when /proc cannot be read.
std::optional<ProcessSample> readProcessSample();

}  // namespace metrics
