// The PCRE2 wrapper where it departs from a bare pcre2_match: resource limits and replacement.
#include "app/util/regex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fenra {
namespace {

std::vector<std::string> texts(const std::vector<RegexMatch>& matches, int group = 0) {
  std::vector<std::string> out;
  for (const auto& m : matches) out.push_back(m.str(group));
  return out;
}

// A label followed by thousands of blanks makes "\s*[:\s]+" backtrack quadratically there; the
// match limit is reached at that one position, and the searches must still see what follows.
TEST(Regex, AMatchLimitCostsOnlyThePositionThatReachedIt) {
  const Regex re(R"(total\s*[:\s]+(\d+))", RegexFlags::kCaseless);
  const std::string blanks(5000, ' ');
  const std::string text = "Total" + blanks + "x\nTotal: 12\ntotal 7";

  const auto first = re.search(text);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->str(1), "12");
  EXPECT_EQ(first->start(), text.find("Total:"));
  EXPECT_EQ(texts(re.find_all(text), 1), (std::vector<std::string>{"12", "7"}));
  // Nothing after the expensive position: no match, and no error either.
  EXPECT_FALSE(re.search("Total" + blanks + "x").has_value());

  // Twenty thousand repetitions of a group overflow the JIT's default stack.
  std::string groups = "1";
  for (int i = 0; i < 20'000; ++i) groups += ".000";
  const Regex amount(R"(^\d{1,3}(?:\.\d{3})*,\d{2})", RegexFlags::kMultiline);
  EXPECT_EQ(texts(amount.find_all(groups + ",00\n" + groups + "x\n12,00")),
            (std::vector<std::string>{groups + ",00", "12,00"}));
}

TEST(Regex, ReplacementExpandsGroupsAndAdvancesPastEmptyMatches) {
  const Regex pair(R"((\w+)=(\w+))");
  struct Case {
    const char* replacement;
    const char* expected;
  };
  const Case cases[] = {
      {"$2=$1", "b=a, d=c"},
      {"${2}x", "bx, dx"},
      {"$$1", "$1, $1"},
      {"", ", "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.replacement);
    EXPECT_EQ(pair.replace("a=b, c=d", c.replacement), c.expected);
  }
  EXPECT_EQ(pair.replace("a=b, c=d", "[$0]", false), "[a=b], c=d");
  for (const char* bad : {"$", "$3", "${1", "$x"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(pair.replace("a=b", bad), std::invalid_argument);
  }
  // An empty match never stalls the scan: each position is visited once.
  EXPECT_EQ(Regex("x*").replace("abc", "-"), "-a-b-c-");
  EXPECT_EQ(Regex("^\\d+\\s*").replace("12 Acme S.L.", ""), "Acme S.L.");
}

}  // namespace
}  // namespace fenra
