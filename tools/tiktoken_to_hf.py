#!/usr/bin/env python3
"""Writes a HuggingFace tokenizer.json equivalent to a .tiktoken rank file.

The vocabulary is the ranks (token i gets id i) in the byte-level alphabet; the merges are derived
from the ranks in rank order (each token of two or more bytes is the merge of the two parts that
the lower ranks build); the pre-tokenizer is a Split with the encoding's pattern followed by a
ByteLevel step that does not split again. Used to check vornalith's tokenizer.json path against
tiktoken on the same vocabulary.

    tiktoken_to_hf.py RANK_FILE OUT_JSON --encoding r50k|cl100k|o200k

r50k also serves p50k_base, whose ranks leave a gap at the end-of-text token's id: a tokenizer.json
takes any ids, where the rank file loader wants rank i on line i. A rank file with tokens that no
two lower-ranked tokens build (Llama 3's) has no such equivalent: the conversion stops at the first.
"""

import argparse
import base64
import json

# The Split patterns, as tokenizer.json files spell them. r50k: the GPT-2 pattern (r50k_base and
# p50k_base); cl100k: tiktoken's published pattern with a final \s+ in place of \s, which cuts
# the same; o200k: its seven alternatives.
PATTERNS = {
    "r50k": r"'(?:[sdmt]|ll|ve|re)| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+",
    "cl100k": r"'(?i:[sdmt]|ll|ve|re)|[^\r\n\p{L}\p{N}]?+\p{L}++|\p{N}{1,3}+| ?[^\s\p{L}\p{N}]++[\r\n]*+"
    r"|\s++$|\s*[\r\n]|\s+(?!\S)|\s+",
    "o200k": r"[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+"
    r"(?i:'s|'t|'re|'ve|'m|'ll|'d)?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+"
    r"[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\p{N}{1,3}"
    r"| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+",
}

SPECIAL_TOKENS = {
    "r50k": {"<|endoftext|>": 50256},
    "cl100k": {"<|endoftext|>": 100257, "<|fim_prefix|>": 100258, "<|fim_middle|>": 100259,
               "<|fim_suffix|>": 100260, "<|endofprompt|>": 100276},
    "o200k": {"<|endoftext|>": 199999, "<|endofprompt|>": 200018},
}


def byte_alphabet():
    """Byte -> the character that spells it in byte-level vocabularies."""
    printable = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    table, extra = {}, 0
    for b in range(256):
        if b in printable:
            table[b] = chr(b)
        else:
            table[b] = chr(256 + extra)
            extra += 1
    return table


def read_ranks(path):
    ranks = {}
    with open(path, "rb") as f:
        for line in f:
            if line.strip():
                token, rank = line.split()
                ranks[base64.b64decode(token)] = int(rank)
    return ranks


def split_in_two(ranks, token):
    """The two parts whose merge builds `token` under the ranks below its own."""
    limit = ranks[token]
    parts = [bytes([b]) for b in token]
    while len(parts) > 2:
        best, at = None, None
        for i in range(len(parts) - 1):
            r = ranks.get(parts[i] + parts[i + 1])
            if r is not None and r < limit and (best is None or r < best):
                best, at = r, i
        if best is None:
            break
        parts[at : at + 2] = [parts[at] + parts[at + 1]]
    if len(parts) != 2:
        raise ValueError(f"rank {limit} does not split into two lower-rank parts")
    return parts


def convert(rank_file, encoding):
    ranks = read_ranks(rank_file)
    alphabet = byte_alphabet()
    spell = lambda b: "".join(alphabet[x] for x in b)  # noqa: E731
    vocab = {spell(t): r for t, r in ranks.items()}
    merges = []
    for token, _ in sorted(ranks.items(), key=lambda kv: kv[1]):
        if len(token) >= 2:
            left, right = split_in_two(ranks, token)
            merges.append(f"{spell(left)} {spell(right)}")
    added = [{"id": i, "content": c, "single_word": False, "lstrip": False, "rstrip": False,
              "normalized": False, "special": True} for c, i in SPECIAL_TOKENS[encoding].items()]
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": added,
        "normalizer": None,
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            {"type": "Split", "pattern": {"Regex": PATTERNS[encoding]}, "behavior": "Isolated",
             "invert": False},
            {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True,
             "use_regex": False}]},
        "post_processor": None,
        "decoder": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True,
                    "use_regex": False},
        "model": {"type": "BPE", "dropout": None, "unk_token": None,
                  "continuing_subword_prefix": None, "end_of_word_suffix": None, "fuse_unk": False,
                  "byte_fallback": False, "ignore_merges": False, "vocab": vocab, "merges": merges},
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("rank_file")
    ap.add_argument("out_json")
    ap.add_argument("--encoding", choices=sorted(PATTERNS), required=True)
    args = ap.parse_args()
    with open(args.out_json, "w", encoding="utf-8") as f:
        json.dump(convert(args.rank_file, args.encoding), f, ensure_ascii=False)


if __name__ == "__main__":
    main()
