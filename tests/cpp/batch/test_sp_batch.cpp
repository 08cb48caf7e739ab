// The SentencePiece batch path: serial, parallel (several groups) and repeated calls on the same
// scratch slots give the ids of encoding each document alone; a slot that a failure unwound
// through gets a fresh state.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "batch/sentencepiece.h"
#include "load_tokenizer/hf.h"
#include "load_tokenizer/sentencepiece.h"
#include "test_support.h"

namespace vornalith {
namespace {

TEST(SentencePieceBatch, SerialParallelAndRepeatedCallsAgree) {
  auto text = testing::load_data("hf/phi3_mini_tokenizer.json");
  VORNALITH_DATA_OR_SKIP(corpus, "text/mixed_multilingual_sample.txt");
  ASSERT_TRUE(text);
  auto parsed = hf::parse_tokenizer_json(*text);
  ASSERT_EQ(parsed.index(), 0u);
  Result<SentencePieceBPE> loaded = load_hf_sentencepiece(std::get<0>(parsed));
  ASSERT_TRUE(loaded);
  const SentencePieceBPE& model = loaded.value();

  // Lines, several copies of the corpus as long documents (more than one group), empty ones.
  std::vector<std::string> docs = {""};
  for (size_t start = 0; start < corpus.size();) {
    size_t end = corpus.find('\n', start);
    end = end == std::string::npos ? corpus.size() : end + 1;
    docs.push_back(corpus.substr(start, end - start));
    start = end;
  }
  for (int i = 0; i < 4; ++i) docs.push_back(corpus);
  docs.push_back("");
  std::vector<DocumentView> views;
  for (const std::string& d : docs) {
    views.push_back({reinterpret_cast<const uint8_t*>(d.data()), d.size()});
  }

  EncodedBatch want;
  SpEncodeScratch alone = sp_scratch_new();
  for (const std::string& d : docs) {
    const size_t before = want.ids.size();
    encode_with_added_tokens(model, alone, d, want.ids);
    want.row_lengths.push_back(want.ids.size() - before);
  }
  const std::vector<uint32_t> want_ids(want.ids.begin(), want.ids.end());

  SpScratchSlots slots;
  for (const bool parallel : {true, true, false, false, true}) {
    const EncodedBatch got = batch_encode_sentencepiece(model, slots, views, parallel);
    EXPECT_EQ(got.row_lengths, want.row_lengths);
    EXPECT_EQ(std::vector<uint32_t>(got.ids.begin(), got.ids.end()), want_ids);
  }
  EXPECT_TRUE(batch_encode_sentencepiece(model, slots, {}, true).row_lengths.empty());
  EXPECT_TRUE(batch_encode_sentencepiece(model, slots, {}, false).row_lengths.empty());
}

TEST(SentencePieceBatch, AFailureUnwindingThroughASlotPoisonsIt) {
  StateSlots<int> slots;
  int made = 0;
  auto make = [&] { return ++made; };
  EXPECT_EQ(run_on_main_state(slots, make, [](int& s) { return s; }), 1);
  EXPECT_EQ(run_on_main_state(slots, make, [](int& s) { return s; }), 1);  // kept
  EXPECT_THROW(run_on_main_state(slots, make, [](int&) -> int { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_EQ(run_on_main_state(slots, make, [](int& s) { return s; }), 2);  // made anew
  EXPECT_EQ(run_on_main_state(slots, make, [](int& s) { return s; }), 3);  // and again: poisoned
  EXPECT_EQ(run_on_worker_state(slots, make, [](int& s) { return s; }), 4);
  EXPECT_EQ(run_on_worker_state(slots, make, [](int& s) { return s; }), 4);
}

}  // namespace
}  // namespace vornalith
