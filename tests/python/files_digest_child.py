"""Run in a subprocess by test_files.py, because the thread pool's size is fixed at its first use in
a process: encodes file sources with encode_files, serially first (checking that no pool thread
appears), then in parallel twice, and prints a JSON list with, per source, the digest of each
result or the text of the error it raised.

Usage: python files_digest_child.py TOKENIZER_FILE SOURCES_JSON
TOKENIZER_FILE is a rank file (a BPETokenizer) or a tokenizer.json of a SentencePiece model (a
SentencePieceTokenizer); SOURCES_JSON holds a list of source specifications (see make_source).
"""

import json
import os
import sys

import vornalith_core as core

from batch_digest_child import digest_of


def make_source(spec):
    """A `source` argument from its JSON form: ["paths", [...]] (the paths themselves),
    ["text", [...], separator as a list of byte values or None] or ["jsonl", [...], field]."""
    kind, paths = spec[0], spec[1]
    if kind == "paths":
        return paths
    if kind == "text":
        return core.TextFileSource(paths, None if spec[2] is None else bytes(spec[2]))
    return core.JsonlFileSource(paths, spec[2])


def outcome(tok, source, parallel):
    try:
        return digest_of(tok.encode_files(source, parallel=parallel))
    except (OSError, ValueError) as e:
        return f"{type(e).__name__}: {e}"


def thread_count() -> int:
    return len(os.listdir("/proc/self/task"))


def main() -> None:
    tokenizer_file, sources_file = sys.argv[1:3]
    with open(sources_file, encoding="utf-8") as f:
        sources = [make_source(s) for s in json.load(f)]
    if tokenizer_file.endswith(".json"):
        tok = core.SentencePieceTokenizer.from_hf(tokenizer_file)
    else:
        tok = core.BPETokenizer.from_tiktoken(tokenizer_file)
    threads = thread_count()
    serial = [outcome(tok, s, False) for s in sources]
    assert thread_count() == threads, "a serial call started threads"
    out = [
        {"serial": s, "parallel": outcome(tok, source, True),
         # A second parallel call runs on the worker states that the first one left behind.
         "parallel_again": outcome(tok, source, True)}
        for s, source in zip(serial, sources)
    ]
    print(json.dumps(out))


if __name__ == "__main__":
    main()
