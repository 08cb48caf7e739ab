// Properties that every pretokenizer kind keeps on any input, on every processor path: the chunk
// fill the encode loop calls hands out every byte once, in order, and encoding then decoding (the
// vocabulary entries of the ids, one after the other) gives the text back.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bpe/encode.h"
#include "load_tokenizer/tiktoken.h"
#include "pretokenize/fast/cjk_sequence.h"
#include "pretokenize/fast/cl100k_family.h"
#include "pretokenize/fast/o200k_family.h"
#include "pretokenize/fast/r50k.h"
#include "pretokenize/kind_checks.h"

namespace vornalith {
namespace {

using namespace vornalith::testing;

// Pairs a kind with the name that the failure messages print.
struct Kind {
  FastPretokenizerKind kind;
  const char* name;
};

// Both tests loop over this table, so a kind left out of it is checked by neither test.
const Kind kKinds[] = {
    {FastPretokenizerKind::R50k, "R50k"},
    {FastPretokenizerKind::Cl100kSingleNewline, "Cl100kSingleNewline"},
    {FastPretokenizerKind::Cl100kSingleDigit, "Cl100kSingleDigit"},
    {FastPretokenizerKind::Cl100kMarks, "Cl100kMarks"},
    {FastPretokenizerKind::Cl100k, "Cl100k"},
    {FastPretokenizerKind::CjkSequence, "CjkSequence"},
    {FastPretokenizerKind::O200k, "O200k"},
    {FastPretokenizerKind::O200kSingleDigit, "O200kSingleDigit"},
};

// Keeps only the paths this processor can run, in the order of kProcessorPaths, so no test calls a
// path the machine lacks.
std::vector<ProcessorPath> available_paths() {
  std::vector<ProcessorPath> out;
  for (ProcessorPath path : kProcessorPaths) {
    if (processor_has_path(path)) out.push_back(path);
  }
  return out;
}

// Texts of many sizes: random valid UTF-8 (with an added token here and there) and random bytes.
std::vector<std::string> sample_texts() {
  // The fixed seed gives the same texts on every run. Both tests draw on the same list.
  auto rng = make_rng(71);
  std::vector<std::string> texts = {"", " ", "\n", "a", "<|endoftext|>", "x<|endoftext|>"};
  // Several sizes sit on either side of 16, 64 and 128 bytes, and three of them sit around 70.
  for (size_t size : {1, 15, 16, 63, 64, 69, 70, 71, 127, 128, 200, 1000, 5000, 40000}) {
    for (int round = 0; round < 3; ++round) {
      std::string text = random_unicode_text(rng, size);
      // On the third round the token text is inserted on a character boundary near the middle, so
      // it sits inside ordinary text.
      if (round == 2) text.insert(utf8_prefix(text, text.size() / 2).size(), "<|endoftext|>");
      // Cutting at size + round on a UTF-8 prefix lets the three rounds end near different lengths
      // for the same size.
      texts.push_back(utf8_prefix(text, size + round));
      // Raw random bytes may be invalid UTF-8. The fills must cover them too.
      texts.push_back(random_bytes(rng, size));
    }
  }
  return texts;
}

TEST(EveryKind, FillsCoverTheTextInOrder) {
  for (const Kind& k : kKinds) {
    for (ProcessorPath path : available_paths()) {
      const ChunkFill fill = chunk_fill_for(k.kind, path);
      for (const std::string& text : sample_texts()) {
        const ExactText t(text);
        const std::string where = std::string(k.name) + ", " + processor_path_name(path) +
                                  ", text of " + std::to_string(text.size());
        // The assertion makes any failure so far fatal, including one raised inside
        // run_chunk_fill. The message `where` names the kind, the path and the size.
        const FillRun run = run_chunk_fill(t, fill, path);
        ASSERT_FALSE(::testing::Test::HasFailure()) << where;
        expect_well_formed(run, t, process_key_hash(), where);
        // A fatal failure inside the helper returns only from the helper. This return stops the
        // whole test instead of repeating the same error for every remaining text.
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }
}

// Under CI a missing vocabulary is a failure. Elsewhere the test is skipped.
TEST(EveryKind, EncodeThenDecodeGivesTheText) {
  const std::string path = data_dir() + "/tiktoken/cl100k_base.tiktoken";
  if (!std::filesystem::is_regular_file(path)) {
    if (under_ci()) FAIL() << "test data missing under CI: " << path;
    GTEST_SKIP() << "test data missing: " << path;
  }
  Result<Tokenizer> loaded = load_tiktoken(path);
  ASSERT_TRUE(loaded.ok());
  Tokenizer& t = loaded.value();
  // Decoding concatenates the raw vocabulary entries. This gives the text back only if no NFC step
  // changes the bytes before encoding.
  ASSERT_FALSE(t.normalize_nfc);
  const auto texts = sample_texts();
  for (const Kind& k : kKinds) {
    // One loaded tokenizer is reused and only the kind and path change. So every kind must encode
    // against the same vocabulary and still give the text back.
    t.pretokenizer_kind = k.kind;
    for (ProcessorPath path : available_paths()) {
      t.processor_path = path;
      for (const std::string& text : texts) {
        TokenIds ids;
        encode_text(t, reinterpret_cast<const uint8_t*>(text.data()), text.size(), ids);
        std::string decoded;
        for (uint32_t id : ids) {
          ASSERT_LT(id, t.vocab->size()) << k.name;
          decoded += t.vocab->at(id);
        }
        ASSERT_EQ(decoded, text) << k.name << ", " << processor_path_name(path) << ", text of "
                                 << text.size() << " bytes";
      }
    }
  }
}

}  // namespace
}  // namespace vornalith
