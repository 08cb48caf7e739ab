"""The job users do: a stream of documents never seen before, encoded in batches by a tokenizer
loaded moments before.

All of the text corpora are cut into 4,000-character documents and shuffled with a fixed seed; a
freshly loaded tokenizer encodes them with `encode_batch` in batches of 2,000 (the first pass), then
encodes the same stream again (the second pass, with warm caches). tiktoken's
`encode_ordinary_batch` runs the same stream at the same thread count. The SentencePiece encodings
(llama2, phi3, gemma3) run against the tokenizers package's `encode_batch` instead
(`--libs tokenizers,vornalith`). Each (library, encoding, thread count) runs in a subprocess of its
own, since every library fixes its pool size when the pool is first used.

Columns: MB/s over the UTF-8 bytes of the stream; CPUs busy = process CPU time / wall time of the
pass; minor page faults during the pass; the subprocess's peak resident memory; and, for the first
pass, the ratio to the first library's (tiktoken's) first pass at the same thread count. The token
counts of both libraries are checked to agree.

Usage: python bench/bench_stream.py [--threads 1,2,4,all] [--encodings r50k,cl100k,o200k]
       [--libs tiktoken,vornalith] [--batch 2000] [--doc-chars 4000] [--limit-mb 0] [--data DIR]
       python bench/bench_stream.py --encodings llama2,phi3,gemma3 --libs tokenizers,vornalith
"""

import argparse
import json
import os
import random
import resource
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tools"))
sys.path.insert(0, str(REPO / "bench"))
from corpus import data_dir, read_bytes, read_text  # noqa: E402
from bench_batch import ENCODINGS, tiktoken_encoding, vornalith_tokenizer  # noqa: E402
from bench_sentencepiece import FILES  # noqa: E402
from harness import id_count, peak_resident_mib, run_child, thread_counts  # noqa: E402

SEED = 20261213


def hf_file(encoding: str) -> str:
    """The tokenizer.json under hf/ of an encoding: of the same vocabulary as the rank file for
    the tiktoken encodings, the model's own file for the SentencePiece ones."""
    return FILES[encoding] if encoding in FILES else ENCODINGS[encoding]["hf"]


def stream_documents(data: Path, doc_chars: int, limit_mb: float):
    """Every corpus file cut into doc_chars-character documents, shuffled with a fixed seed."""
    docs = []
    for path in sorted((data / "text").iterdir()):
        if not path.is_file():
            continue
        text = read_bytes(path).decode("utf-8", errors="replace")
        docs += [text[i:i + doc_chars] for i in range(0, len(text), doc_chars)]
    random.Random(SEED).shuffle(docs)
    if limit_mb:
        kept, size = [], 0
        for d in docs:
            if size >= limit_mb * 1e6:
                break
            kept.append(d)
            size += len(d.encode("utf-8"))
        docs = kept
    return docs


def load_encoder(library: str, encoding: str, data: Path, threads: int):
    if library == "vornalith":
        import vornalith_core

        # The rank file for r50k, else the tokenizer.json, whose class load_hf_json picks
        # (BPETokenizer or SentencePieceTokenizer).
        if encoding == "r50k":
            tok = vornalith_tokenizer(encoding, data, vornalith_core)
        else:
            tok = vornalith_core.load_hf_json(read_bytes(data / "hf" / hf_file(encoding)))

        def encode(batch):
            return id_count(tok.encode_batch(batch))

        return encode
    if library == "tiktoken":
        enc = tiktoken_encoding(encoding, data)

        def encode(batch):
            return sum(map(len, enc.encode_ordinary_batch(batch, num_threads=threads)))

        return encode
    if library == "tokenizers":
        import tokenizers

        tok = tokenizers.Tokenizer.from_str(read_text(data / "hf" / hf_file(encoding)))

        def encode(batch):
            return sum(len(e.ids) for e in tok.encode_batch(batch, add_special_tokens=False))

        return encode
    raise SystemExit(f"unknown library {library}")


def minor_faults() -> int:
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def run_pass(encode, batches):
    faults, cpu, start = minor_faults(), time.process_time(), time.perf_counter()
    tokens = sum(encode(b) for b in batches)
    wall = time.perf_counter() - start
    return {"seconds": wall, "cpus": (time.process_time() - cpu) / wall,
            "faults": minor_faults() - faults, "tokens": tokens}


def child(library, encoding, threads, batch, doc_chars, limit_mb, data):
    docs = stream_documents(data, doc_chars, limit_mb)
    size = sum(len(d.encode("utf-8")) for d in docs)
    batches = [docs[i:i + batch] for i in range(0, len(docs), batch)]
    start = time.perf_counter()
    encode = load_encoder(library, encoding, data, threads)
    load_seconds = time.perf_counter() - start
    first = run_pass(encode, batches)
    second = run_pass(encode, batches)
    print(json.dumps({
        "documents": len(docs), "bytes": size, "load_seconds": load_seconds,
        "first": first, "second": second,
        "peak_mib": peak_resident_mib(),
    }))


def run_one(library, encoding, threads, args):
    return run_child(__file__, ["--child", library, encoding, threads, "--batch", args.batch,
                                "--doc-chars", args.doc_chars, "--limit-mb", args.limit_mb,
                                "--data", args.data], threads)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--threads", default="1,2,4,all")
    parser.add_argument("--encodings", default="r50k,cl100k,o200k")
    parser.add_argument("--libs", default="tiktoken,vornalith")
    parser.add_argument("--batch", type=int, default=2000)
    parser.add_argument("--doc-chars", type=int, default=4000)
    parser.add_argument("--limit-mb", type=float, default=0, help="use only the first N MB")
    parser.add_argument("--data", type=Path, default=data_dir())
    parser.add_argument("--child", nargs=3, metavar=("LIBRARY", "ENCODING", "THREADS"))
    args = parser.parse_args()
    if args.child:
        library, encoding, threads = args.child
        child(library, encoding, int(threads), args.batch, args.doc_chars, args.limit_mb,
              args.data)
        return

    cpus = len(os.sched_getaffinity(0))
    threads = thread_counts(args.threads)
    header = (f"{'encoding':<8} {'library':<10} {'thr':>3} {'load s':>6} | {'1st MB/s':>8} "
              f"{'CPUs':>5} {'faults':>8} {'x tt':>6} | {'2nd MB/s':>8} {'CPUs':>5} {'eff':>5} "
              f"{'faults':>8} | {'peak MiB':>8}")
    print(f"{cpus} processors; batches of {args.batch} documents of {args.doc_chars} characters; "
          "x tt = first-pass MB/s over tiktoken's; eff = second-pass CPUs busy / threads")
    print(header)
    print("-" * len(header))
    for encoding in args.encodings.split(","):
        tiktoken_first = {}
        tokens = {}
        for library in args.libs.split(","):
            for n in threads:
                r = run_one(library, encoding, n, args)
                if "error" in r:
                    print(f"{encoding:<8} {library:<10} {n:>3} error: {r['error']}", flush=True)
                    continue
                mb = r["bytes"] / 1e6
                f, s = r["first"], r["second"]
                first_mbs, second_mbs = mb / f["seconds"], mb / s["seconds"]
                reference = args.libs.split(",")[0]
                if library == reference:
                    tiktoken_first[n] = first_mbs
                tokens.setdefault(f["tokens"], []).append(f"{library}/{n}")
                ratio = (f"{first_mbs / tiktoken_first[n]:>6.1f}" if n in tiktoken_first
                         and library != reference else f"{'':>6}")
                print(f"{encoding:<8} {library:<10} {n:>3} {r['load_seconds']:>6.2f} | "
                      f"{first_mbs:>8.1f} {f['cpus']:>5.2f} {f['faults']:>8} {ratio} | "
                      f"{second_mbs:>8.1f} {s['cpus']:>5.2f} {s['cpus'] / n:>5.2f} "
                      f"{s['faults']:>8} | {r['peak_mib']:>8.0f}", flush=True)
        if len(tokens) > 1:
            print(f"  token counts differ: {tokens}")


if __name__ == "__main__":
    main()
