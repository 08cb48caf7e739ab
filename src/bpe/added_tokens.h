// Added tokens: byte strings recognised anywhere in a text before pretokenization and emitted as
// their own id. Installing them keeps the token list, its automaton, the vocabulary, the encoder
// and the pretoken cache consistent.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bpe/mod.h"

namespace vornalith {

// Replaces the tokenizer's added tokens by `tokens` (empty contents dropped, longest first, ties
// in the given order). Runs while the tokenizer is configured, before it encodes or is forked.
void set_added_tokens(Tokenizer& t, std::vector<std::pair<std::string, uint32_t>> tokens);

// Adds one token to the current set, and to the vocabulary and encoder when its id has no bytes.
void add_special_token(Tokenizer& t, std::string content, uint32_t id);

}  // namespace vornalith
