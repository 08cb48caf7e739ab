// tokenizer.json documents of small SentencePiece models for the tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "load_tokenizer/hf_records.h"

namespace vornalith::testing {

// A byte-fallback document with the 256 byte tokens at ids 0 to 255 and `pieces` after them.
inline hf::TokenizerJson sp_byte_document(const std::vector<std::string>& pieces = {}) {
  hf::TokenizerJson doc;
  doc.model.byte_fallback = true;
  for (int b = 0; b < 256; ++b) {
    char name[8];
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    doc.model.vocab[name] = uint32_t(b);
  }
  for (size_t i = 0; i < pieces.size(); ++i) doc.model.vocab[pieces[i]] = uint32_t(256 + i);
  return doc;
}

}  // namespace vornalith::testing
