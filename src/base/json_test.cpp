/*
 * Checks the JSON reading and writing rules from the outside, by comparing filled fields, error
 * texts and output strings. The JsonFields tests go through decode, which parses a text, requires
 * an object and reads five fields of different types into a Record. The parser and writer tests
 * call their functions directly.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

namespace base {
namespace {

struct Record {
  std::string Name;
  // The numbers start at -1 so that a field left untouched can be told from one filled with zero.
  std::int64_t Count = -1;
  std::int32_t Small = -1;
  double Ratio = -1;
  std::optional<StringMap> Pairs;
};

// Reads `text` into a Record under the system's rules; returns the decoding error.
std::string decode(std::string_view text, Record& r) {
  std::string error;
  auto value = parseJson(text, error);
  if (!value) return error;
  if (!value->is_object()) return "not an object";
  JsonFields f(value->get_object(), "Record");
  f.read("Name", r.Name);
  f.read("Count", r.Count);
  f.read("Small", r.Small);
  f.read("Ratio", r.Ratio);
  f.read("Pairs", r.Pairs);
  // The text is copied into the return value before f and the parsed value it refers to are
  // destroyed.
  return f.error();
}

TEST(JsonFields, MatchesKeysExactlyOrIgnoringCaseAndIgnoresUnknownKeys) {
  Record r;
  EXPECT_EQ(decode(R"({"name":"a","COUNT":5,"Small":-7,"ratio":0.5,"Unknown":[1,{}]})", r), "");
  EXPECT_EQ(r.Name, "a");
  EXPECT_EQ(r.Count, 5);
  EXPECT_EQ(r.Small, -7);
  EXPECT_EQ(r.Ratio, 0.5);
  EXPECT_FALSE(r.Pairs.has_value());
}

TEST(JsonFields, AbsentAndNullMembersLeaveFieldsAlone) {
  Record r;
  r.Name = "kept";
  EXPECT_EQ(decode(R"({"Name":null})", r), "");
  EXPECT_EQ(r.Name, "kept");
  EXPECT_EQ(r.Count, -1);
}

TEST(JsonFields, AWrongTypeLeavesItsFieldAndIsReportedWhileOthersFill) {
  struct Case {
    const char* json;
    const char* errorNames;
  };
  // Name stands after the faulty member in all but the first case, so finding it filled shows that
  // reading went on past the error.
  const Case cases[] = {
      {R"({"Name":5,"Count":3})", "Record.Name"},
      {R"({"Count":"3","Name":"x"})", "Record.Count"},
      {R"({"Count":1.5,"Name":"x"})", "Record.Count"},
      {R"({"Small":3000000000,"Name":"x"})", "Record.Small"},
      {R"({"Ratio":true,"Name":"x"})", "Record.Ratio"},
      {R"({"Pairs":[],"Name":"x"})", "Record.Pairs"},
  };
  for (const auto& c : cases) {
    Record r;
    std::string error = decode(c.json, r);
    EXPECT_TRUE(error.starts_with("json: cannot unmarshal")) << c.json << ": " << error;
    EXPECT_NE(error.find(c.errorNames), std::string::npos) << c.json << ": " << error;
    // The expected Name is worked out from the text itself: "x" where the text sets it so, and
    // empty for the first case, whose Name is the number 5.
    EXPECT_EQ(r.Name,
              std::string_view(c.json).find("\"Name\":\"x\"") != std::string_view::npos ? "x" : "")
        << c.json;
  }
}

TEST(JsonFields, ReadsMapsAndNullMaps) {
  Record r;
  EXPECT_EQ(decode(R"({"Pairs":{"b":"2","a":"1"}})", r), "");
  ASSERT_TRUE(r.Pairs.has_value());
  EXPECT_EQ(*r.Pairs, (StringMap{{"a", "1"}, {"b", "2"}}));
  // The same Record is reused on purpose: its map is set at this point, so the null has something
  // to clear.
  EXPECT_EQ(decode(R"({"Pairs":null})", r), "");
  EXPECT_FALSE(r.Pairs.has_value());
}

TEST(ParseJson, RefusesTextThatIsNotOneJsonValue) {
  std::string error;
  for (const char* text : {"", "{", "{} {}", "not json", "{\"a\":}"}) {
    // Cleared each round, so that a message left by the text before cannot satisfy the check
    // below.
    error.clear();
    EXPECT_FALSE(parseJson(text, error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
  // White space around the single value is allowed, unlike the second value in "{} {}".
  EXPECT_TRUE(parseJson(" {\"a\":1} ", error));
}

TEST(ParseFirstJson, IgnoresWhatFollowsTheFirstValue) {
  std::string error;
  auto v = parseFirstJson(R"({"a":1}  trailing)", error);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->at("a").as_int64(), 1);
  EXPECT_FALSE(parseFirstJson("", error));
}

TEST(AppendJsonString, EscapesAsThePlatformToolsDo) {
  // The '|' in the last case also ends the hex escape before it. The slash in the second case must
  // come out unescaped, and the UTF-8 text must pass through byte for byte.
  const std::tuple<std::string, bool, std::string> cases[] = {
      {"plain", true, R"("plain")"},
      {"q\"b\\s/", true, R"("q\"b\\s/")"},
      {"\n\r\t\x01\x1f", true, R"("\n\r\t\u0001\u001f")"},
      {"<a&b>", true, R"("\u003ca\u0026b\u003e")"},
      {"<a&b>", false, R"("<a&b>")"},
      {"\xE4\xB8\xAD\xE6\x96\x87", true, "\"\xE4\xB8\xAD\xE6\x96\x87\""},
      {"\xE2\x80\xA8|\xE2\x80\xA9", true, R"("\u2028|\u2029")"},
  };
  for (const auto& [text, html, expected] : cases) {
    std::string out;
    appendJsonString(out, text, html);
    EXPECT_EQ(out, expected) << text;
  }
}

TEST(AppendJsonMap, WritesKeysInAscendingOrderOrNull) {
  std::string out;
  // Order goes by byte value, so "B" (0x42) comes before "a" (0x61) and "b" (0x62).
  appendJsonMap(out, StringMap{{"b", "2"}, {"B", "3"}, {"a", "<"}});
  EXPECT_EQ(out, R"({"B":"3","a":"\u003c","b":"2"})");
  out.clear();
  appendJsonMap(out, std::nullopt);
  EXPECT_EQ(out, "null");
}

}  // namespace
}  // namespace base
