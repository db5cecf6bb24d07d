#include "frame/passed_sockets.hpp"

#include <gtest/gtest.h>

namespace frame {
namespace {

TEST(PassedSocketsTest, NamesPickThePublicAndTheAdminSocket) {
  const struct {
    std::vector<std::string> names;
    int publicFd, adminFd;
    std::vector<int> ignored;
  } cases[] = {
      {{"public", "admin"}, 3, 4, {}},
      {{"admin", "public"}, 4, 3, {}},
      {{"unknown"}, 3, -1, {}},  // one socket without a name is the public one
      {{""}, 3, -1, {}},
      {{"admin"}, -1, 3, {}},
      {{"unknown", "unknown"}, -1, -1, {3, 4}},  // two without names: neither can be told
      {{"public", "metrics", "public"}, 3, -1, {4, 5}},
      {{}, -1, -1, {}},
  };
  for (const auto& c : cases) {
    std::vector<int> ignored;
    PassedSockets s = chooseSockets(3, c.names, ignored);
    EXPECT_EQ(s.publicFd, c.publicFd) << c.names.size();
    EXPECT_EQ(s.adminFd, c.adminFd) << c.names.size();
    EXPECT_EQ(ignored, c.ignored) << c.names.size();
  }
}

}  // namespace
}  // namespace frame
