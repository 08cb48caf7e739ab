/*
 * Turns pretoken counts into the trainer's flat id storage and builds the initial per-pair word
 * lists and pair counts. Each pretoken becomes one word: its bytes, as ids 0 to 255, are appended
 * to one shared id array, and the word records its start, length and count. While appending, each
 * adjacent byte pair lists the word in the byte-pair table, which build_pair_words then moves into
 * the pair-to-words map. byte_level_order gives the byte ranks used by the HuggingFace tie order.
 */
#include "bpe_train/state.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.h"

namespace vornalith {

namespace {

void check_word_count(uint64_t distinct) {
  if (distinct > kMaxTrainWords) {
    internal_failure("too many distinct pretokens to train on: " + std::to_string(distinct) +
                     " (the limit is " + std::to_string(kMaxTrainWords) + ")");
  }
}

void add_word(TrainWords& out, BytePairTable& table, std::string_view bytes, uint64_t count) {
  if (bytes.size() > UINT32_MAX) {
    internal_failure("a pretoken of " + std::to_string(bytes.size()) +
                     " bytes is longer than the trainer's limit of " +
                     std::to_string(UINT32_MAX) + " bytes");
  }
  const uint32_t w = uint32_t(out.words.size());
  const uint64_t begin = out.ids.size();
  for (size_t j = 0; j < bytes.size(); ++j) {
    out.ids.push_back(uint8_t(bytes[j]));
    // A word is listed once per occurrence, so "aaa" lists word w twice under (a, a);
    // build_pair_words removes the repeats.
    if (j + 1 < bytes.size()) table.cell(uint8_t(bytes[j]), uint8_t(bytes[j + 1])).push_back(w);
  }
  // Counts are taken over bit for bit as signed.
  out.words.push_back({begin, uint32_t(bytes.size()), int64_t(count)});
}

template <class Counts>
void reserve_words(TrainWords& out, const Counts& counts) {
  size_t total = 0;
  counts.for_each([&](std::string_view key, uint64_t) { total += key.size(); });
  out.ids.reserve(total);
  out.words.reserve(counts.size());
}

}  // namespace

TrainWords words_to_id_lists(const PretokenCounts& counts, BytePairTable& table) {
  check_word_count(counts.size());
  TrainWords out;
  reserve_words(out, counts);
  counts.for_each([&](std::string_view key, uint64_t count) { add_word(out, table, key, count); });
  return out;
}

TrainWords words_to_id_lists(OwnedPretokenCounts&& counts, BytePairTable& table) {
  check_word_count(counts.size());
  TrainWords out;
  reserve_words(out, counts);
  // Each key's bytes are given back as soon as the word holds them.
  counts.drain([&](std::string_view key, uint64_t count) { add_word(out, table, key, count); });
  return out;
}

PairWords build_pair_words(BytePairTable&& table) {
  PairWords pair_words;
  for (unsigned left = 0; left < 256; ++left) {
    for (unsigned right = 0; right < 256; ++right) {
      std::vector<uint32_t>& cell = table.cell(uint8_t(left), uint8_t(right));
      if (cell.empty()) continue;
      // Already sorted: a word lists once per occurrence, words in index order.
      cell.erase(std::unique(cell.begin(), cell.end()), cell.end());
      cell.shrink_to_fit();
      pair_words.emplace(make_pair_key(left, right), std::move(cell));
      std::vector<uint32_t>().swap(cell);
    }
  }
  return pair_words;
}

PairCounts count_pair_frequencies(const TrainWords& words) {
  PairCounts counts;
  for (uint32_t w = 0; w < words.words.size(); ++w) {
    const auto ids = words.ids_of(w);
    const int64_t c = words.words[w].count;
    // Each occurrence adds the word's count: "abab" seen 3 times gives (a, b) 6 and (b, a) 3.
    for (size_t j = 0; j + 1 < ids.size(); ++j) counts[make_pair_key(ids[j], ids[j + 1])] += c;
  }
  return counts;
}

std::array<uint32_t, 256> byte_level_order() {
  // Bytes that are printable Latin-1 characters stand for themselves; the other 68 are given the
  // code points from 256 up, in byte order.
  std::array<uint32_t, 256> code{};
  uint32_t next = 256;
  for (unsigned b = 0; b < 256; ++b) {
    // Bytes 0 to 32 take codes 256 to 288; the 188 printable bytes sort first, so byte 33 ranks 0
    // and byte 0 ranks 188.
    const bool itself = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
    code[b] = itself ? b : next++;
  }
  std::array<uint8_t, 256> order{};
  for (unsigned b = 0; b < 256; ++b) order[b] = uint8_t(b);
  // Codes are distinct, so the order is total and does not depend on sort stability.
  std::sort(order.begin(), order.end(), [&](uint8_t x, uint8_t y) { return code[x] < code[y]; });
  std::array<uint32_t, 256> rank{};
  for (unsigned i = 0; i < 256; ++i) rank[order[i]] = i;
  return rank;
}

}  // namespace vornalith
