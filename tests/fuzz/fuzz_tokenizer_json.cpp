// Fuzz target for the tokenizer.json reader and both loaders: any bytes must end in a record or a
// reader error, never a crash, an unbounded recursion or a read outside the input
// (AddressSanitizer watches the reads: the input is copied into a buffer of exactly its size).
// Whatever parses is handed to the loader its byte_fallback flag selects, and a tokenizer it
// builds encodes a few texts.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "bpe/encode.h"
#include "bpe/sentencepiece.h"
#include "load_tokenizer/hf.h"
#include "load_tokenizer/sentencepiece.h"

namespace {

constexpr std::string_view kSamples[] = {
    "Hello, world! \xc3\xa9\xe2\x84\xa2 123  \n x",
    "  a\xe2\x96\x81\xe2\x96\x81" "b. c, (d)? \t\r\n",
    "<s>x</s> <|user|>\xe6\x97\xa5\xe6\x9c\xac\xf0\x9f\x91\x8d",
    "",
};

void encode_sentencepiece(const vornalith::SentencePieceBPE& model) {
  using namespace vornalith;
  SpEncodeScratch scratch = sp_scratch_new();
  for (std::string_view text : kSamples) {
    TokenIds ids;
    encode_with_added_tokens(model, scratch, text, ids);
    encode_no_normalize(model, scratch, text, ids);
    // Every id the encoder gives names an entry of the vocabulary (added tokens have theirs).
    for (const uint32_t id : ids) {
      if (id >= model.vocab.size()) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vornalith;
  std::unique_ptr<char[]> exact(new char[size == 0 ? 1 : size]);
  if (size != 0) std::memcpy(exact.get(), data, size);
  const std::string_view text(exact.get(), size);

  auto parsed = hf::parse_tokenizer_json(text);
  if (parsed.index() == 1) {
    if (std::get<1>(parsed).message.empty()) std::abort();  // every error says what went wrong
    return 0;
  }
  const hf::TokenizerJson& doc = std::get<0>(parsed);
  if (doc.model.byte_fallback) {
    Result<SentencePieceBPE> loaded = load_hf_sentencepiece(doc);
    if (loaded) encode_sentencepiece(loaded.value());
    return 0;
  }
  Result<Tokenizer> loaded = load_hf_bpe(doc);
  if (!loaded) return 0;
  Tokenizer& t = loaded.value();
  // Only the kinds whose pretokenizer exists can encode; the others refuse with an internal
  // failure, which is the expected answer for them.
  if (t.pretokenizer_kind == FastPretokenizerKind::R50k) {
    TokenIds ids;
    encode_text(t, reinterpret_cast<const uint8_t*>(kSamples[0].data()), kSamples[0].size(), ids);
  }
  return 0;
}
