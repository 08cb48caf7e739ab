// Building a byte-level model from a rank list.
//
// Byte-level models given as a rank list (the .tiktoken form): token i gets id i, and the merge
// map is derived from the ranks so that every token of two or more bytes is the merge of exactly
// two tokens of lower rank.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bpe/mod.h"
#include "util/error.h"

namespace vornalith {

// Builds the tokenizer whose token of id i is tokens[i]. A list that no rank file can describe
// (the same bytes twice, a byte of a longer token without a one-byte token, a token that lower
// ranks do not merge into exactly two parts) is an internal failure; a byte that valid UTF-8 can
// hold but no one-byte token covers is an error report.
Result<Tokenizer> build_from_ranks(std::vector<std::string> tokens);

}  // namespace vornalith
