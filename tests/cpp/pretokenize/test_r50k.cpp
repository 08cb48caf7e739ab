#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pretokenize/fast/r50k.h"

namespace vornalith {
namespace {

std::vector<std::string> scalar_pieces(const std::string& text) {
  std::vector<std::string> out;
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  for (size_t pos = 0; pos < text.size();) {
    const size_t end = R50k::scalar_match(p, text.size(), pos);
    out.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

using Pieces = std::vector<std::string>;

TEST(R50kScalar, Cases) {
  struct Case {
    std::string text;
    Pieces want;
  };
  const std::vector<Case> cases = {
      {"Hello world", {"Hello", " world"}},
      {"123abc", {"123", "abc"}},
      {" 123", {" 123"}},
      {"it's", {"it", "'s"}},
      {"IT'S", {"IT", "'", "S"}},
      {"we'll", {"we", "'ll"}},
      {"they've're", {"they", "'ve", "'re"}},
      {"'lx", {"'", "lx"}},
      {"''s", {"''", "s"}},
      {" 's", {" '", "s"}},
      {"a'", {"a", "'"}},
      {"a  b", {"a", " ", " b"}},
      {"a\t\tb", {"a", "\t", "\t", "b"}},
      {"a \nb", {"a", " ", "\n", "b"}},
      {"\n\n\nabc", {"\n\n", "\n", "abc"}},
      {"x   ", {"x", "   "}},
      {" \t\n ", {" \t\n "}},
      {"a\u00a0b", {"a", "\u00a0", "b"}},
      {" \u00a0b", {" ", "\u00a0", "b"}},
      {"e\u0301", {"e", "\u0301"}},
      {"!!!", {"!!!"}},
      {" !!!", {" !!!"}},
      {"a!!", {"a", "!!"}},
      {" \U0001F600\U0001F601", {" \U0001F600\U0001F601"}},
      {"\u0663\u0664", {"\u0663\u0664"}},
      {"\u00bd\u2167", {"\u00bd\u2167"}},
      {"caf\u00e9 na\u00efve", {"caf\u00e9", " na\u00efve"}},
      {"\u3000\u3000x", {"\u3000", "\u3000", "x"}},
      {"  \u3000", {"  \u3000"}},
      {"abcdefghijKLMNOPQRSTuvwxyz0", {"abcdefghijKLMNOPQRSTuvwxyz", "0"}},
  };
  for (const Case& c : cases) EXPECT_EQ(scalar_pieces(c.text), c.want) << c.text;
}

TEST(R50kScalar, CutOffSequenceAtTheEndIsOneOtherCharacter) {
  EXPECT_EQ(scalar_pieces("ab\xe6\x96"), (Pieces{"ab", "\xe6\x96"}));
  EXPECT_EQ(scalar_pieces("!\xc3"), (Pieces{"!\xc3"}));
}

}  // namespace
}  // namespace vornalith
