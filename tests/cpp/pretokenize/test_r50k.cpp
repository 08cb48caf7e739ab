/*
 * Checks the R50k pretokenizer's scalar matcher on short texts, each paired with the exact pieces
 * it must be cut into, through the shared KindChecks harness.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pretokenize/fast/r50k.h"
#include "pretokenize/kind_checks.h"

namespace vornalith {
namespace {

using testing::KindChecks;

// The cases pin rule edges: contractions split off only in lowercase, so "IT'S" leaves a bare
// apostrophe. In a whitespace run before a non-space, only a final plain space joins the next
// piece, so "a  b" gives "a", " ", " b" but "\n\n\nabc" keeps "\n" alone. Trailing whitespace
// stays one piece.
TEST(R50kScalar, Cases) {
  KindChecks<R50k>::expect_piece_cases({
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
  });
}

// A multi-byte sequence cut off by the end of the text counts as one character that is neither
// letter nor digit, so it joins a preceding punctuation run but not a letter run.
TEST(R50kScalar, CutOffSequenceAtTheEndIsOneOtherCharacter) {
  KindChecks<R50k>::expect_piece_cases({
      {"ab\xe6\x96", {"ab", "\xe6\x96"}},
      {"!\xc3", {"!\xc3"}},
  });
}

}  // namespace
}  // namespace vornalith
