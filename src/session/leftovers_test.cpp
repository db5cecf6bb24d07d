#include "session/leftovers.hpp"

#include <unistd.h>

#include "session/store_test_fixture.hpp"

namespace session {
namespace {

namespace fs = std::filesystem;

class LeftoversTest : public testing::StoreTest {};

TEST_F(LeftoversTest, RemovesOnlyTheStoresOwnTemporaryFiles) {
  const std::vector<std::string> removed = {
      "sessions/.u1.json.tmp123456789",
      "sessions/.u1.json.tmp000000001",
      "sessions/..json.tmp555555555",     // the empty OpenID
      "procedure/.u2.json.tmp123456789",  // the empty procedure name
      "procedure/GetBasicUserInfo/.u3.json.tmp987654321",
  };
  const std::vector<std::string> kept = {
      "sessions/u1.json",
      "sessions/.u1.json.tmp12345678",     // eight digits
      "sessions/.u1.json.tmp1234567890x",  // not ending in digits
      "sessions/u1.json.tmp123456789",     // no leading dot
      "sessions/.notes.txt.tmp123456789",  // not a record's
      "sessions/notes",
      "procedure/GetBasicUserInfo/u3.json",
      "procedure/GetBasicUserInfo/.u3.json.tmp",
      ".w.json.tmp123456789",  // outside the store
      "other/.u4.json.tmp123456789",
  };
  for (const auto& f : removed) writeFile(f, "");
  for (const auto& f : kept) writeFile(f, "{}");
  fs::create_directories("procedure/P/.sub.json.tmp123456789");  // a directory of that name
  // A symbolic link is neither removed nor followed.
  writeFile("../outside/.u5.json.tmp123456789", "");
  fs::create_directory_symlink("../../outside", "procedure/Linked");
  fs::create_symlink("../outside/.u5.json.tmp123456789", "sessions/.u6.json.tmp123456789");

  EXPECT_EQ(removeUnfinishedWrites(), removed.size());
  for (const auto& f : removed) EXPECT_FALSE(exists(f)) << f;
  for (const auto& f : kept) EXPECT_EQ(readFile(f), "{}") << f;
  EXPECT_TRUE(fs::is_directory("procedure/P/.sub.json.tmp123456789"));
  EXPECT_TRUE(exists("../outside/.u5.json.tmp123456789"));
  EXPECT_TRUE(fs::is_symlink("sessions/.u6.json.tmp123456789"));
  EXPECT_TRUE(logs().empty());

  EXPECT_EQ(removeUnfinishedWrites(), 0u);  // nothing left to do
}

TEST_F(LeftoversTest, AnEmptyOrMissingStoreIsNoError) {
  EXPECT_EQ(removeUnfinishedWrites(), 0u);
  EXPECT_FALSE(exists("sessions"));  // nothing is created
  EXPECT_FALSE(exists("procedure"));
  fs::create_directories("sessions");
  fs::create_directories("procedure/GetBasicUserInfo");
  EXPECT_EQ(removeUnfinishedWrites(), 0u);
}

}  // namespace
}  // namespace session
