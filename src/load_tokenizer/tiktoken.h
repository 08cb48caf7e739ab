// Loading a byte-level model from a .tiktoken rank file: UTF-8 text with one line per token, the
// token's bytes in canonical base64, a space, and its rank (the line index). The loaded model gets
// "<|endoftext|>" as an added token right after the last rank.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bpe/mod.h"
#include "util/error.h"

namespace vornalith {

// Reads and parses the file, builds the model and adds the end-of-text token. Unreadable files,
// contents that are not UTF-8 and byte-remapping gaps are error reports; malformed lines are
// internal failures.
Result<Tokenizer> load_tiktoken(const std::string& path);

// Cuts the next line off `rest` (a line feed ends a line and takes a carriage return right before
// it along) and returns the bytes of its token, which must have rank `index`. None when `rest` is
// empty. A malformed line is an internal failure.
std::optional<std::string> parse_tiktoken_line(std::string_view& rest, uint64_t index);

// The report of an I/O error on a rank file.
ErrorReport tiktoken_read_error(std::string io_error,
                                SourcePlace where = SourcePlace::current());

// The rank file the default tokenizer loads: <home>/data/tokenizers/r50k_base.tiktoken. The home
// directory is HOME when set and not empty, else the password database entry of the real user;
// having none is an internal failure.
std::string default_tiktoken_path();

}  // namespace vornalith
