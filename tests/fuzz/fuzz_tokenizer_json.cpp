// Fuzz target for the tokenizer.json reader and the byte-level loader: any bytes must end in a
// record or a reader error, never a crash, an unbounded recursion or a read outside the input
// (AddressSanitizer watches the reads: the input is copied into a buffer of exactly its size).
// Whatever parses is handed to the loader, and a tokenizer it builds encodes a short text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "bpe/encode.h"
#include "load_tokenizer/hf.h"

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
  Result<Tokenizer> loaded = load_hf_bpe(std::get<0>(parsed));
  if (!loaded) return 0;
  Tokenizer& t = loaded.value();
  // Only the kinds whose pretokenizer exists can encode; the others refuse with an internal
  // failure, which is the expected answer for them.
  if (t.pretokenizer_kind == FastPretokenizerKind::R50k) {
    static constexpr std::string_view kSample = "Hello, world! \xc3\xa9\xe2\x84\xa2 123  \n x";
    TokenIds ids;
    encode_text(t, reinterpret_cast<const uint8_t*>(kSample.data()), kSample.size(), ids);
  }
  return 0;
}
