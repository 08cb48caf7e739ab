// Properties that every pretokenizer kind keeps on any input: the chunk fill the encode loop calls
// hands out every byte once, in order, and encoding then decoding (the vocabulary entries of the
// ids, one after the other) gives the text back.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bpe/tiktoken.h"
#include "load_tokenizer/tiktoken.h"
#include "pretokenize/fast/cjk_sequence.h"
#include "pretokenize/fast/cl100k_family.h"
#include "pretokenize/fast/o200k_family.h"
#include "pretokenize/fast/r50k.h"
#include "pretokenize/kind_checks.h"

namespace vornalith {
namespace {

using namespace vornalith::testing;

struct Kind {
  FastPretokenizerKind kind;
  const char* name;
  FillFn fill;
};

const Kind kKinds[] = {
    {FastPretokenizerKind::R50k, "R50k", fill_pretoken_chunk_r50k},
    {FastPretokenizerKind::Cl100kSingleNewline, "Cl100kSingleNewline",
     fill_pretoken_chunk_cl100k_single_newline},
    {FastPretokenizerKind::Cl100kSingleDigit, "Cl100kSingleDigit",
     fill_pretoken_chunk_cl100k_single_digit},
    {FastPretokenizerKind::Cl100kMarks, "Cl100kMarks", fill_pretoken_chunk_cl100k_marks},
    {FastPretokenizerKind::Cl100k, "Cl100k", fill_pretoken_chunk_cl100k},
    {FastPretokenizerKind::CjkSequence, "CjkSequence", fill_pretoken_chunk_cjk_sequence},
    {FastPretokenizerKind::O200k, "O200k", fill_pretoken_chunk_o200k},
    {FastPretokenizerKind::O200kSingleDigit, "O200kSingleDigit",
     fill_pretoken_chunk_o200k_single_digit},
};

// Texts of many sizes: random valid UTF-8 (with an added token here and there) and random bytes.
std::vector<std::string> sample_texts() {
  auto rng = make_rng(71);
  std::vector<std::string> texts = {"", " ", "\n", "a", "<|endoftext|>", "x<|endoftext|>"};
  for (size_t size : {1, 15, 16, 63, 64, 69, 70, 71, 127, 128, 200, 1000, 5000, 40000}) {
    for (int round = 0; round < 3; ++round) {
      std::string text = random_unicode_text(rng, size);
      if (round == 2) text.insert(utf8_prefix(text, text.size() / 2).size(), "<|endoftext|>");
      texts.push_back(utf8_prefix(text, size + round));
      texts.push_back(random_bytes(rng, size));
    }
  }
  return texts;
}

TEST(EveryKind, FillsCoverTheTextInOrder) {
  for (const Kind& k : kKinds) {
    for (const std::string& text : sample_texts()) {
      const ExactText t(text);
      const std::string where = std::string(k.name) + ", text of " + std::to_string(text.size());
      const FillRun run = run_chunk_fill(t, k.fill);
      ASSERT_FALSE(::testing::Test::HasFailure()) << where;
      expect_well_formed(run, t, has_sse42() ? KeyHash::Crc32c : KeyHash::Multiply, where);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

TEST(EveryKind, EncodeThenDecodeGivesTheText) {
  const std::string path = data_dir() + "/tiktoken/cl100k_base.tiktoken";
  if (!std::filesystem::is_regular_file(path)) {
    if (under_ci()) FAIL() << "test data missing under CI: " << path;
    GTEST_SKIP() << "test data missing: " << path;
  }
  Result<Tokenizer> loaded = load_tiktoken(path);
  ASSERT_TRUE(loaded.ok());
  Tokenizer& t = loaded.value();
  ASSERT_FALSE(t.normalize_nfc);
  const auto texts = sample_texts();
  for (const Kind& k : kKinds) {
    t.pretokenizer_kind = k.kind;
    for (const std::string& text : texts) {
      TokenIds ids;
      encode_text(t, reinterpret_cast<const uint8_t*>(text.data()), text.size(), ids);
      std::string decoded;
      for (uint32_t id : ids) {
        ASSERT_LT(id, t.vocab->size()) << k.name;
        decoded += t.vocab->at(id);
      }
      ASSERT_EQ(decoded, text) << k.name << ", text of " << text.size() << " bytes";
    }
  }
}

}  // namespace
}  // namespace vornalith
