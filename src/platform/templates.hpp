// The table of the twelve template messages the account uses, keyed by English name. No
// template message is sent; the table is offered as a lookup.
//
// WechatTemplates() builds the table on its first call (a function-local static, so the first
// call is thread-safe) from Deploy.TemplateIDs, and it never changes afterwards. Start-up calls
// it once right after reading the deployment settings, before anything else runs; calling it
// earlier would freeze the placeholder ids.
#pragma once

#include <map>
#include <string>

namespace platform {

// One template. The field names do not describe the contents: EnglishID holds the number,
// ChineseID the title; the English name is the table's key.
struct templatesIDInfo {
  std::string EnglishID;   // "english_id": "01" to "12"
  std::string ChineseID;   // "chinese_id": the Chinese title
  std::string TemplateID;  // "template_id": the platform's id, 43 of [A-Za-z0-9_-]
};

// TemplateID comes from Deploy.TemplateIDs[key] when set, else a distinct 43-character
// placeholder "PLACEHOLDER_TEMPLATE_ID_<number>_000...".
const std::map<std::string, templatesIDInfo>& WechatTemplates();

}  // namespace platform
