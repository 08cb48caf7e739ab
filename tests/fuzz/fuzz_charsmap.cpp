// Fuzz target for SentencePiece character maps: the input is a precompiled_charsmap blob (as the
// bytes a base64 text decodes to). A blob the parser accepts is turned into a normalizer step,
// which must map texts to valid UTF-8 without reading outside the blob; lookups of raw trie units
// (the parser's soundness checks bypassed) must stay inside the blob too.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "bpe/sp_normalizer.h"
#include "load_tokenizer/sentencepiece.h"
#include "util/utf8.h"

namespace {

std::string to_base64(const uint8_t* data, size_t size) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < size; i += 3) {
    uint32_t bits = uint32_t(data[i]) << 16;
    if (i + 1 < size) bits |= uint32_t(data[i + 1]) << 8;
    if (i + 2 < size) bits |= data[i + 2];
    out += kAlphabet[(bits >> 18) & 63];
    out += kAlphabet[(bits >> 12) & 63];
    out += i + 1 < size ? kAlphabet[(bits >> 6) & 63] : '=';
    out += i + 2 < size ? kAlphabet[bits & 63] : '=';
  }
  return out;
}

constexpr std::string_view kTexts[] = {
    "Hello, World! \t\r\n\x01\x7f", "\xef\xbc\xa1\xef\xac\x81 \xe2\x91\xa0 e\xcc\x81",
    "\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", std::string_view("a\0b", 3),
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vornalith;
  // Raw units straight from the input: lookups must stay inside, whatever the trie says.
  Charsmap raw;
  raw.trie_units.resize(size / 8);
  std::memcpy(raw.trie_units.data(), data, raw.trie_units.size() * 4);
  raw.replacement_texts.assign(reinterpret_cast<const char*>(data) + raw.trie_units.size() * 4,
                               size - raw.trie_units.size() * 4);
  for (int b = 0; b < 256; ++b) {
    const char key[2] = {char(b), 'a'};
    if (auto r = charsmap_lookup(raw, std::string_view(key, 2))) {
      if (r->data() < raw.replacement_texts.data() ||
          r->data() + r->size() > raw.replacement_texts.data() + raw.replacement_texts.size()) {
        std::abort();
      }
    }
  }

  Result<Charsmap> parsed = parse_precompiled_charsmap(to_base64(data, size));
  if (!parsed) return 0;
  const std::vector<NormalizerStep> steps = {build_precompiled_step(std::move(parsed).value())};
  for (std::string_view text : kTexts) {
    const NormalizedText out = apply_normalizer(steps, text);
    const std::string_view v = out.view();
    if (!valid_utf8(reinterpret_cast<const uint8_t*>(v.data()), v.size())) std::abort();
  }
  return 0;
}
