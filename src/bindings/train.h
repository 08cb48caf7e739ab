// The module function train_bpe(in_data, vocab_size, special_tokens, tie_breaking="huggingface",
// separator=None): learns a byte-level BPE vocabulary and merge list from a bytes object, a file
// or the files of a FileSource, and returns them as (dict of id -> bytes, list of (bytes, bytes)).
#pragma once

#include "bindings/bridge.h"

namespace vornalith {

PyMethodDef& train_bpe_function();

}  // namespace vornalith
