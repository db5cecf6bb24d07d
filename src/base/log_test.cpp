/*
 * Checks the text and order of log lines and prints, and the matching of a journal stream name to
 * a descriptor. Most output tests run their calls inside capture, which puts a sink in place of
 * the descriptors and returns each finished piece with its stream. The thread test instead points
 * standard error at a temporary file, so that the real write path is used. The priority prefix
 * mode is shared by the whole process, so the tests that depend on it set it first.
 */
#include "base/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace base {
namespace {

struct Captured {
  Stream stream;
  std::string text;
};

// The sink appends to a local vector without a lock, so body must log from one thread only. The
// sink is removed before returning because it refers to that vector.
std::vector<Captured> capture(const std::function<void()>& body) {
  std::vector<Captured> out;
  setOutputSinkForTest([&](Stream s, std::string_view t) { out.push_back({s, std::string(t)}); });
  body();
  setOutputSinkForTest(nullptr);
  return out;
}

// The prefix is 20 characters long including its final space, and the tests cut it off by the
// match length to compare the rest.
const std::regex kPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

TEST(LogLine, PrefixesTheLocalTimeAndEndsEveryLineOnce) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain\n"},
      {"ends\n", "ends\n"},
      {"read config from x\r\n", "read config from x\r\n"},
      {"two\n\n", "two\n\n"},
      {"inner\nbreak", "inner\nbreak\n"},
      {"", "\n"},
  };
  // Fixes the mode, so the result does not depend on whether standard error is the journal.
  setPriorityPrefix(PriorityPrefix::never);
  for (const auto& [text, tail] : cases) {
    auto out = capture([&text = text] { logLine(text); });
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].stream, Stream::log);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out[0].text, m, kPrefix)) << out[0].text;
    EXPECT_EQ(out[0].text.substr(m.length()), tail);
  }
}

TEST(LogLine, APriorityPrefixGoesBeforeEveryLineOfTheTextWhenOn) {
  struct Case {
    std::string text;
    Priority priority;
    std::string head, rest;  // before and after the time prefix
  };
  // A mark follows each line feed except one that ends the text: "two\n\n" has its second mark
  // between the two line feeds, giving "two\n<3>\n".
  const Case cases[] = {
      {"plain", Priority::info, "<6>", "plain\n"},
      {"Cannot renew AccessToken from Wechat Server:", Priority::error, "<3>",
       "Cannot renew AccessToken from Wechat Server:\n"},
      {"read config from x\r\n", Priority::info, "<6>", "read config from x\r\n"},
      {"inner\nbreak", Priority::warning, "<4>", "inner\n<4>break\n"},
      {"two\n\n", Priority::error, "<3>", "two\n<3>\n"},
  };
  setPriorityPrefix(PriorityPrefix::always);
  for (const auto& c : cases) {
    auto out = capture([&c] { logLine(c.text, c.priority); });
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].text.substr(0, 3), c.head) << out[0].text;
    std::string afterHead = out[0].text.substr(3);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(afterHead, m, kPrefix)) << out[0].text;
    EXPECT_EQ(afterHead.substr(m.length()), c.rest);
  }
  auto formatted = capture([] {
    logf("a {}", 1);
    logWarning("b {}", 2);
    logError("c {}", 3);
  });
  setPriorityPrefix(PriorityPrefix::never);
  auto plain = capture([] { logError("c {}", 3); });
  ASSERT_EQ(formatted.size(), 3u);
  EXPECT_EQ(formatted[0].text.substr(0, 3), "<6>");
  EXPECT_EQ(formatted[1].text.substr(0, 3), "<4>");
  EXPECT_EQ(formatted[2].text.substr(0, 3), "<3>");
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_TRUE(std::regex_search(plain[0].text, kPrefix));  // the time comes first
  EXPECT_EQ(formatted[2].text.substr(3), plain[0].text);
}

TEST(JournalStream, NamesOnlyTheFileOfTheDescriptor) {
  auto path = std::filesystem::temp_directory_path() / ("log_test_" + std::to_string(::getpid()));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  const std::string dev = std::to_string(st.st_dev), ino = std::to_string(st.st_ino);
  EXPECT_TRUE(journalStreamNames(dev + ":" + ino, fd));
  // Near misses: a wrong inode, a wrong device, missing parts, and extra characters at either end.
  // Both numbers must be digits throughout, so even a leading space is refused.
  for (const std::string& other :
       {dev + ":" + std::to_string(st.st_ino + 1), std::to_string(st.st_dev + 1) + ":" + ino,
        std::string(), dev, dev + ":", ":" + ino, dev + ":" + ino + "x", " " + dev + ":" + ino}) {
    EXPECT_FALSE(journalStreamNames(other, fd)) << other;
  }
  ::close(fd);
  std::filesystem::remove(path);
}

TEST(Print, WritesTextUnchanged) {
  auto out = capture([] {
    print("no break");
    printf("{}\n\n", "dump");
  });
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].stream, Stream::print);
  EXPECT_EQ(out[0].text, "no break");
  EXPECT_EQ(out[1].text, "dump\n\n");
}

// Lines written from many threads reach the file whole and in each thread's order.
TEST(LogLine, LinesFromManyThreadsAreNeverInterleaved) {
  std::string path = (std::filesystem::temp_directory_path() / "log-test-XXXXXX").string();
  // mkstemp writes the chosen name over the X characters in path, which is why path is not const
  // and can be opened again below.
  int fd = mkstemp(path.data());
  ASSERT_GE(fd, 0);
  // Anything gathered earlier must go to the old standard error, not into the file whose lines are
  // counted.
  flushOutput();
  int saved = dup(STDERR_FILENO);
  // The logger writes to the descriptor number, so replacing what that number refers to redirects
  // it without its knowledge.
  dup2(fd, STDERR_FILENO);
  constexpr int kThreads = 8, kLines = 300;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) logf("thread {} line {} {}", t, i, std::string(100, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  flushOutput();
  // Standard error is put back before the checks, so that a failed assertion cannot leave it
  // redirected.
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(fd);

  std::ifstream in(path);
  std::string line;
  std::vector<int> next(kThreads, 0);
  int count = 0;
  // One digit is enough for the thread number because kThreads is 8. The run of exactly 100 x's
  // makes a cut or mixed line fail the match.
  const std::regex shape(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} thread (\d) line (\d+) x{100}$)");
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    int t = std::stoi(m[1]);
    // Each thread has its own counter, since lines of different threads may alternate freely but
    // those of one thread must come as 0, 1, 2 and so on.
    EXPECT_EQ(std::stoi(m[2]), next[t]++);
    ++count;
  }
  // 8 threads with 300 lines each make 2400; the total catches lines missing from the end of a
  // thread's run, which the counters alone would not notice.
  EXPECT_EQ(count, kThreads * kLines);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace base
