"""Batch encoding throughput: vornalith's encode_batch against tiktoken's encode_ordinary_batch and
the tokenizers package's encode_batch, on the r50k, cl100k and o200k vocabularies, at several thread
counts.

Each (library, encoding, corpus, thread count) runs in a subprocess of its own, because every library fixes
its thread pool size when the pool is first used: VORNALITH_NUM_THREADS for vornalith,
RAYON_NUM_THREADS for tokenizers, and num_threads for tiktoken. A run encodes the documents once to
warm up, then --repeat times; the table shows the median throughput over the UTF-8 bytes of the
documents, the total token count (a cross-check between libraries), and the subprocess's peak
resident memory (ru_maxrss) with its growth over the resident memory after loading.

Usage: python bench/bench_batch.py [--threads 1,2,4,all] [--libs vornalith,tiktoken,tokenizers]
       [--encodings r50k,cl100k,o200k] [--corpora english,code,multilingual] [--repeat 5]
       [--copies 1] [--data DIR]
The data directory defaults to VORNALITH_TEST_DATA, else ../shared/data beside the repository.
"""

import argparse
import glob
import json
import os
import statistics
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tools"))
from corpus import data_dir, paragraphs, read_text  # noqa: E402
from tiktoken_to_hf import PATTERNS, SPECIAL_TOKENS  # noqa: E402
from harness import (  # noqa: E402
    current_rss_mib, id_count, peak_resident_mib, run_child, thread_counts)

LIBRARIES = ["vornalith", "tiktoken", "tokenizers"]
CORPORA = ["english", "code", "multilingual"]
# tiktoken's published split pattern for r50k_base.
R50K_PATTERN = r"""'(?:[sdmt]|ll|ve|re)| ?\p{L}++| ?\p{N}++| ?[^\s\p{L}\p{N}]++|\s++$|\s+(?!\S)|\s"""
# Each encoding: its rank file and split pattern for tiktoken, and the tokenizer.json of the same
# vocabulary for the tokenizers package (and for vornalith, except r50k, read from its rank file).
ENCODINGS = {
    "r50k": {"ranks": "r50k_base.tiktoken", "pattern": R50K_PATTERN, "hf": "gpt2_tokenizer.json",
             "specials": {"<|endoftext|>": 50256}},
    "cl100k": {"ranks": "cl100k_base.tiktoken", "pattern": PATTERNS["cl100k"],
               "hf": "gpt35turbo_full_tokenizer.json", "specials": SPECIAL_TOKENS["cl100k"]},
    "o200k": {"ranks": "o200k_base.tiktoken", "pattern": PATTERNS["o200k"],
              "hf": "gpt4o_full_tokenizer.json", "specials": SPECIAL_TOKENS["o200k"]},
}


def load_corpus(data: Path, name: str):
    """The corpus as a list of documents."""
    text_dir = data / "text"
    if name == "english":
        files = sorted(glob.glob(str(text_dir / "en_*")))
        return paragraphs("".join(read_text(f) for f in files))
    if name == "code":
        files = sorted(glob.glob(str(text_dir / "code_*")))
        return paragraphs("".join(read_text(f) for f in files))
    if name == "multilingual":
        docs = read_text(str(text_dir / "mixed_multilingual_sample.txt")).splitlines()
        with open(text_dir / "documents_multilingual.jsonl", encoding="utf-8") as f:
            docs += [json.loads(line)["text"] for line in f]
        return [d for d in docs if d]
    raise SystemExit(f"unknown corpus {name}")


def make_encoder(library: str, encoding: str, data: Path, threads: int):
    """A function that encodes a list of documents and returns the number of tokens."""
    e = ENCODINGS[encoding]
    if library == "vornalith":
        import vornalith_core

        tok = vornalith_tokenizer(encoding, data, vornalith_core)

        def encode(docs):
            return id_count(tok.encode_batch(docs))

        return encode
    if library == "tiktoken":
        enc = tiktoken_encoding(encoding, data)

        def encode(docs):
            return sum(map(len, enc.encode_ordinary_batch(docs, num_threads=threads)))

        return encode
    if library == "tokenizers":
        import tokenizers

        tok = tokenizers.Tokenizer.from_file(str(data / "hf" / e["hf"]))

        def encode(docs):
            return sum(len(x.ids) for x in tok.encode_batch(docs, add_special_tokens=False))

        return encode
    raise SystemExit(f"unknown library {library}")


def vornalith_tokenizer(encoding: str, data: Path, module):
    """vornalith's tokenizer of an encoding: from the rank file for r50k, else from the same
    tokenizer.json that the tokenizers package reads."""
    e = ENCODINGS[encoding]
    if encoding == "r50k":
        return module.BPETokenizer.from_tiktoken(data / "tiktoken" / e["ranks"])
    return module.BPETokenizer.from_hf(data / "hf" / e["hf"])


def tiktoken_encoding(encoding: str, data: Path):
    import tiktoken
    import tiktoken.load

    e = ENCODINGS[encoding]
    return tiktoken.Encoding(
        name=f"{encoding}_bench",
        pat_str=e["pattern"],
        mergeable_ranks=tiktoken.load.load_tiktoken_bpe(str(data / "tiktoken" / e["ranks"])),
        special_tokens=e["specials"],
    )


def child(library: str, encoding: str, corpus: str, threads: int, repeat: int, copies: int,
          data: Path) -> None:
    docs = load_corpus(data, corpus) * copies
    size = sum(len(d.encode("utf-8")) for d in docs)
    encode = make_encoder(library, encoding, data, threads)
    loaded_rss = current_rss_mib()
    tokens = encode(docs)  # warm-up: pools, caches, imports
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        encode(docs)
        times.append(time.perf_counter() - start)
    seconds = statistics.median(times)
    print(json.dumps({
        "documents": len(docs), "bytes": size, "tokens": tokens, "seconds": seconds,
        "mb_per_s": size / 1e6 / seconds, "peak_mib": peak_resident_mib(),
        "growth_mib": peak_resident_mib() - loaded_rss,
    }))


def run_one(library, encoding, corpus, threads, repeat, copies, data):
    return run_child(__file__, ["--child", library, encoding, corpus, threads, "--repeat", repeat,
                                "--copies", copies, "--data", data], threads)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--threads", default="1,2,4,all")
    parser.add_argument("--libs", default=",".join(LIBRARIES))
    parser.add_argument("--corpora", default=",".join(CORPORA))
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--copies", type=int, default=1,
                        help="encode the corpus this many times over in one batch")
    parser.add_argument("--data", type=Path, default=data_dir())
    parser.add_argument("--encodings", default="r50k", help=f"of {','.join(ENCODINGS)}")
    parser.add_argument("--child", nargs=4, metavar=("LIBRARY", "ENCODING", "CORPUS", "THREADS"))
    args = parser.parse_args()
    if args.child:
        library, encoding, corpus, threads = args.child
        child(library, encoding, corpus, int(threads), args.repeat, args.copies, args.data)
        return

    cpus = len(os.sched_getaffinity(0))
    threads = thread_counts(args.threads)
    header = (f"{'encoding':<8} {'corpus':<13} {'docs':>6} {'MB':>6} {'library':<11} {'threads':>7} "
              f"{'MB/s':>8} {'tokens':>9} {'peak MiB':>9} {'growth':>7}")
    print(f"{cpus} processors; corpus x{args.copies}; median of {args.repeat} runs after a warm-up; "
          "growth = peak RSS minus RSS after loading")
    print(header)
    print("-" * len(header))
    for encoding, corpus in ((e, c) for e in args.encodings.split(",")
                             for c in args.corpora.split(",")):
        for library in args.libs.split(","):
            for n in threads:
                r = run_one(library, encoding, corpus, n, args.repeat, args.copies, args.data)
                if "error" in r:
                    print(f"{encoding:<8} {corpus:<13} {'':>6} {'':>6} {library:<11} {n:>7} "
                          f"error: {r['error']}")
                    continue
                print(f"{encoding:<8} {corpus:<13} {r['documents']:>6} {r['bytes'] / 1e6:>6.1f} {library:<11} "
                      f"{n:>7} {r['mb_per_s']:>8.1f} {r['tokens']:>9} {r['peak_mib']:>9.0f} "
                      f"{r['growth_mib']:>7.0f}", flush=True)


if __name__ == "__main__":
    main()
