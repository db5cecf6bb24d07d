/*
 * Checks the printed maps against exact strings, covering key order, value lists, empty maps and
 * absent ones.
 */
#include "base/go_format.hpp"

#include <gtest/gtest.h>

namespace base {
namespace {

using StringMap = std::map<std::string, std::string>;

TEST(FormatGoMap, EntriesInAscendingByteOrderOfTheirKeys) {
  // The empty key sorts before "k k" and prints as a bare ":", followed by the separating space.
  const std::pair<StringMap, std::string> cases[] = {
      {{}, "map[]"},
      {{{"a", "1"}}, "map[a:1]"},
      {{{"b", "2"}, {"a", "1"}, {"c", "3"}}, "map[a:1 b:2 c:3]"},
      {{{"a", "1"}, {"B", "2"}}, "map[B:2 a:1]"},              // upper case sorts first
      {{{"k k", "v:v [x]"}, {"", ""}}, "map[: k k:v:v [x]]"},  // written as they are
  };
  for (const auto& [m, want] : cases) EXPECT_EQ(formatGoMap(m), want) << want;
}

TEST(FormatGoMap, HeaderTablesListEachValueListInItsOrder) {
  const std::map<std::string, std::vector<std::string>> h{
      {"X-Two", {"b", "a"}},
      {"Content-Type", {"text/plain"}},
      {"Empty", {}},
      {"Spaced", {"a b", ""}},
  };
  // X-Two was given first but prints last, while its values stay "b a"; the empty last value of
  // Spaced leaves the space before "]".
  EXPECT_EQ(formatGoMap(h), "map[Content-Type:[text/plain] Empty:[] Spaced:[a b ] X-Two:[b a]]");
  EXPECT_EQ(formatGoMap(std::map<std::string, std::vector<std::string>>{}), "map[]");
}

TEST(FormatGoMap, AnAbsentMapIsNullAndAnEmptyOneIsNot) {
  EXPECT_EQ(formatGoMapOrNull(std::nullopt), "null");
  EXPECT_EQ(formatGoMapOrNull(StringMap{}), "map[]");
  EXPECT_EQ(formatGoMapOrNull(StringMap{{"Name", "x"}, {"Age", "3"}}), "map[Age:3 Name:x]");
}

}  // namespace
}  // namespace base
