/*
 * Takes one sample of the calling process from /proc and the system's limits. readProcessSample
 * reads the files whole and hands their text to the parsers, which open no file themselves, then
 * turns clock ticks and pages into seconds and bytes. A stat line that cannot be read or parsed
 * voids the whole sample, while a descriptor count or limit that cannot be had leaves only its own
 * field at 0.
 */
#include "metrics/process_metrics.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

namespace metrics {
namespace {

// Reads to the end instead of asking for the size, which /proc files report as 0. A file that
// cannot be opened gives "", which the parsers refuse.
std::string readWhole(const char* path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The next blank-separated field of `text` from `pos`, moving `pos` past it.
std::string_view nextField(std::string_view text, std::size_t& pos) {
  while (pos < text.size() && text[pos] == ' ') ++pos;
  std::size_t start = pos;
  while (pos < text.size() && text[pos] != ' ' && text[pos] != '\n') ++pos;
  // Empty at the end of the text or at a newline, which is not skipped; parseProcStat takes that
  // as a missing field.
  return text.substr(start, pos - start);
}

bool toNumber(std::string_view field, double& out) {
  unsigned long long value = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  // The whole field must be digits: "-1" and "12x" fail, as does a value beyond 64 bits, and out
  // is then left alone.
  if (ec != std::errc() || end != field.data() + field.size() || field.empty()) return false;
  out = static_cast<double>(value);
  return true;
}

// Entries of /proc/self/fd, less the one the listing itself holds open.
double countOpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return 0;
  double n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n > 0 ? n - 1 : 0;
}

}  // namespace

std::optional<ProcStat> parseProcStat(std::string_view line) {
  auto close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // Field 3 (the state) follows the name; utime and stime are fields 14 and 15, starttime 22,
  // vsize 23, rss 24.
  std::size_t pos = close + 1;
  ProcStat s;
  for (int field = 3; field <= 24; ++field) {
    std::string_view text = nextField(line, pos);
    if (text.empty()) return std::nullopt;
    // Only these five must be numbers; the state letter or a field such as -1 is passed over, as
    // toNumber would refuse it.
    double* target = field == 14   ? &s.utimeTicks
                     : field == 15 ? &s.stimeTicks
                     : field == 22 ? &s.startTicks
                     : field == 23 ? &s.vsizeBytes
                     : field == 24 ? &s.rssPages
                                   : nullptr;
    if (target && !toNumber(text, *target)) return std::nullopt;
  }
  return s;
}

std::optional<double> parseBootTime(std::string_view procStat) {
  std::size_t at = 0;
  while ((at = procStat.find("btime ", at)) != std::string_view::npos) {
    // Only a match at the start of a line counts, so "xbtime 5" is skipped.
    if (at == 0 || procStat[at - 1] == '\n') {
      std::size_t pos = at + 6;
      double value = 0;
      if (toNumber(nextField(procStat, pos), value)) return value;
      return std::nullopt;
    }
    at += 6;
  }
  return std::nullopt;
}

std::optional<ProcessSample> readProcessSample() {
  auto stat = parseProcStat(readWhole("/proc/self/stat"));
  if (!stat) return std::nullopt;
  // Boot time and the two kernel constants do not change while the process runs.
  static const double bootTime = parseBootTime(readWhole("/proc/stat")).value_or(0);
  static const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  static const double pageSize = static_cast<double>(::sysconf(_SC_PAGESIZE));
  ProcessSample p;
  // At 100 ticks a second, 250 + 75 ticks are 3.25 seconds.
  p.cpuSeconds = (stat->utimeTicks + stat->stimeTicks) / ticks;
  p.residentBytes = stat->rssPages * pageSize;
  p.virtualBytes = stat->vsizeBytes;
  p.startTimeSeconds = bootTime + stat->startTicks / ticks;
  p.openFds = countOpenFds();
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    // No limit is reported as 0, the same as a limit that could not be read.
    p.maxFds = limit.rlim_cur == RLIM_INFINITY ? 0 : static_cast<double>(limit.rlim_cur);
  }
  return p;
}

}  // namespace metrics
