/*
 * Joins a fixed list of rows with the template ids from the deployment settings; a row without a
 * configured id gets a generated one of the same form. Configured keys that match no row are
 * ignored.
 */
#include "platform/templates.hpp"

#include "config/config.hpp"

namespace platform {
namespace {

constexpr std::size_t kTemplateIDLength = 43;

std::string placeholderID(const std::string& number) {
  std::string id = "PLACEHOLDER_TEMPLATE_ID_" + number + "_";
  // Pads with zeros to the full length: number "01" gives 27 characters, so 16 zeros follow. The
  // number keeps the ids distinct.
  id.resize(kTemplateIDLength, '0');
  return id;
}

std::map<std::string, templatesIDInfo> buildTemplates() {
  struct Row {
    const char* key;
    const char* number;
    const char* title;
  };
  static constexpr Row rows[] = {
      {"join_volunteer", "01", "成功加入志愿者通知"}, {"join_team", "02", "团队加入成功通知"},
      {"checkin_success", "03", "签到成功提醒"},      {"meeting_reminder", "04", "会议通知"},
      {"checking_reminder", "05", "签到提醒"},        {"enroll_success", "06", "活动报名成功提醒"},
      {"form_fillup_done", "07", "录入完整提醒"},     {"memberfee_reminder", "08", "会员缴费提醒"},
      {"payment_successful", "09", "缴费成功通知"},   {"checkin_failure", "10", "签到失败提醒"},
      {"inform_collection", "11", "物品领取通知"},    {"join_community", "12", "成功加入社群提醒"},
  };
  std::map<std::string, templatesIDInfo> table;
  for (const Row& row : rows) {
    // Looked up with find because operator[] would add an empty id for a missing key, and the
    // placeholder would then never be chosen.
    auto configured = config::Deploy.TemplateIDs.find(row.key);
    std::string id = configured != config::Deploy.TemplateIDs.end() ? configured->second
                                                                   : placeholderID(row.number);
    table[row.key] = templatesIDInfo{row.number, row.title, std::move(id)};
  }
  return table;
}

}  // namespace

const std::map<std::string, templatesIDInfo>& WechatTemplates() {
  static const std::map<std::string, templatesIDInfo> table = buildTemplates();
  return table;
}

}  // namespace platform
