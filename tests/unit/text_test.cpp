// Unicode text helpers: what counts as blank at a text's ends, whatever the bytes inside.
#include "app/util/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace fenra {
namespace {

TEST(Text, TrimRemovesUnicodeBlanksAtBothEndsOnly) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {"  Recibo luz  ", "Recibo luz"},
      {"\t\r\nx\n", "x"},
      {"\xC2\xA0"
       "1.234,56\xC2\xA0",
       "1.234,56"},  // no-break spaces
      {"\xE3\x80\x80"
       "abc"
       "\xE2\x80\xAF",
       "abc"},                                   // ideographic and narrow no-break space
      {"Caf\xC3\xA9", "Caf\xC3\xA9"},            // a letter of two bytes at the end
      {"Caf\xC3\xA9 \xC2\xA0 ", "Caf\xC3\xA9"},  // ASCII and Unicode blanks after it
      {"a \xC2\xA0 b", "a \xC2\xA0 b"},          // blanks inside stay
      {"x \xC3", "x \xC3"},                      // a cut character is no blank
      {"\xC3 ", "\xC3"},                         // nor is the byte before an ASCII blank
      {"   ", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(trim_view(c.text), c.trimmed);
  }
}

}  // namespace
}  // namespace fenra
