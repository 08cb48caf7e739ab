"""Run in subprocesses by test_pretoken_counts.py and test_train_bpe.py, because the thread pool's
size is fixed at its first use in a process (VORNALITH_NUM_THREADS). Writes a JSON object of
digests to RESULT_FILE (set PYTHONHASHSEED alike in the processes compared); standard output and
error are left to the native lines.

Usage: python counts_child.py counts RESULT_FILE SEPARATORS FILE...
           the pretoken counts of each file under each named separator (comma-separated names
           of SEPARATORS)
       python counts_child.py train RESULT_FILE VOCAB_SIZE FILE
           train_bpe of the file under every tie-breaking rule
"""

import hashlib
import json
import sys

import vornalith_core as core

SEPARATORS = {"default": None, "blank line": b"\n\n", "aa": b"aa"}
RULES = ["huggingface", "raw_token_ids", "assembled_bytes"]


def digest(value) -> str:
    return hashlib.sha256(repr(value).encode()).hexdigest()


def set_digest(items) -> str:
    """An order-independent digest; equal across processes that share PYTHONHASHSEED."""
    return f"{len(items)}:{hash(frozenset(items))}"


def counts_digests(names, files):
    out = {}
    for path in files:
        with open(path, "rb") as f:
            text = f.read()
        for name in names:
            out[f"{path} {name}"] = set_digest(core.pretokenized_counts(text, SEPARATORS[name]))
    return out


def train_digests(vocab_size, path):
    with open(path, "rb") as f:
        text = f.read()
    return {
        rule: digest(core.train_bpe(text, vocab_size, ["<|endoftext|>"], rule)) for rule in RULES
    }


def main() -> None:
    mode, result_file = sys.argv[1:3]
    if mode == "counts":
        out = counts_digests(sys.argv[3].split(","), sys.argv[4:])
    else:
        out = train_digests(int(sys.argv[3]), sys.argv[4])
    with open(result_file, "w") as f:
        json.dump(out, f)


if __name__ == "__main__":
    main()
