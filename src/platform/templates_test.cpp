/*
 * Checks the finished table with one id configured and the other eleven left to placeholders, so
 * both sources of an id are covered.
 */
#include "platform/templates.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "config/config.hpp"

namespace platform {
namespace {

// Every test reaches the table through here, so the configured id is in place before it is built.
const std::map<std::string, templatesIDInfo>& table() {
  // Exactly 43 characters, as the pattern below demands. Later calls set the same value again,
  // which no longer affects the built table.
  config::Deploy.TemplateIDs["join_team"] = "Configured-Template_ID_for_join_team_000001";
  return WechatTemplates();
}

TEST(WechatTemplates, TwelveRowsNumberedOnceEach) {
  const auto& t = table();
  EXPECT_EQ(t.size(), 12u);
  std::set<std::string> numbers, ids;
  for (const auto& [key, info] : t) {
    numbers.insert(info.EnglishID);
    ids.insert(info.TemplateID);
    // regex_match must cover the whole string, so an id of 42 or 44 characters fails.
    EXPECT_TRUE(std::regex_match(info.TemplateID, std::regex("[A-Za-z0-9_-]{43}")))
        << key << ": " << info.TemplateID;
  }
  std::set<std::string> expected;
  for (int i = 1; i <= 12; ++i) expected.insert(fmt::format("{:02}", i));
  EXPECT_EQ(numbers, expected);
  EXPECT_EQ(ids.size(), 12u);  // distinct per row
}

TEST(WechatTemplates, LookupByEnglishName) {
  const auto& t = table();
  auto it = t.find("checking_reminder");
  ASSERT_NE(it, t.end());
  EXPECT_EQ(it->second.EnglishID, "05");
  EXPECT_EQ(it->second.ChineseID, "签到提醒");
  // The key is spelled "checking_reminder"; the similar spelling must find nothing.
  EXPECT_EQ(t.count("checkin_reminder"), 0u);
  EXPECT_EQ(t.at("join_team").TemplateID, "Configured-Template_ID_for_join_team_000001");
  EXPECT_EQ(t.at("join_community").ChineseID, "成功加入社群提醒");
}

}  // namespace
}  // namespace platform
