/*
 * Feeds the two parsers fixed text, so that field numbering and refusals do not depend on the
 * machine, then compares real samples of the test's own process.
 */
#include "metrics/process_metrics.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

namespace {

TEST(ProcessMetrics, ReadsTheStatLineFieldsAfterTheCommandName) {
  // A command name with blanks and a ')' of its own.
  const char* line =
      "15162 (we ird) x) R 15159 15159 5467 0 -1 4194304 101 0 0 0 250 75 0 0 20 0 1 0 64401 "
      "3133440 402 18446744073709551615 94879459061760 0\n";
  auto s = metrics::parseProcStat(line);
  ASSERT_TRUE(s);
  // Counted from the last ')', R is field 3, so 250 is field 14 and 75 is field 15.
  EXPECT_EQ(s->utimeTicks, 250);
  EXPECT_EQ(s->stimeTicks, 75);
  EXPECT_EQ(s->startTicks, 64401);
  EXPECT_EQ(s->vsizeBytes, 3133440);
  EXPECT_EQ(s->rssPages, 402);
}

TEST(ProcessMetrics, RefusesLinesWithoutTheLayout) {
  // In turn: no text, no parentheses, an end after field 8, and all the fields with a letter as
  // field 14.
  for (const char* line : {"", "15162 cat R 1 2 3", "15162 (cat) R 1 2 3 4 5",
                           "1 (c) R 1 1 1 0 -1 4 1 0 0 0 x 0 0 0 20 0 1 0 6 3 4"}) {
    EXPECT_FALSE(metrics::parseProcStat(line)) << line;
  }
}

TEST(ProcessMetrics, FindsTheBootTime) {
  EXPECT_EQ(metrics::parseBootTime("cpu 1 2 3\nintr 5\nbtime 1797815584\nprocesses 9\n"),
            1797815584);
  EXPECT_FALSE(metrics::parseBootTime("cpu 1 2 3\nxbtime 5\n"));
}

TEST(ProcessMetrics, DescriptorsFollowWhatTheProcessOpens) {
  auto before = metrics::readProcessSample();
  ASSERT_TRUE(before);
  std::vector<int> fds;
  for (int i = 0; i < 5; ++i) fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  auto after = metrics::readProcessSample();
  // Closed before the assertion, which leaves the test when it fails.
  for (int fd : fds) ::close(fd);
  ASSERT_TRUE(after);
  // The listing's own descriptor is taken off in both samples, so the difference is just the five
  // opened here.
  EXPECT_EQ(after->openFds - before->openFds, 5);
  EXPECT_GE(after->cpuSeconds, before->cpuSeconds);
  EXPECT_EQ(after->startTimeSeconds, before->startTimeSeconds);
  EXPECT_GT(after->residentBytes, 0);
}

}  // namespace
