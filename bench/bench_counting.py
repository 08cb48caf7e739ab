"""Pretoken counting throughput: vornalith's pretokenized_counts on one large buffer at several
thread counts, beside collections.Counter over the `regex` module's findall of the r50k pattern
on one thread.

The buffer is every corpus of the test data, cut into paragraphs joined with "<|endoftext|>",
repeated until it holds at least --megabytes MB. Each thread count runs in a subprocess of its own,
because the pool's size is fixed at its first use (VORNALITH_NUM_THREADS). A run counts once to
warm up, then --repeat times; the table shows the median MB/s, the speed against the regex
reference, the scaling against one thread (100% = linear) and the subprocess's peak resident
memory.

Counting of file sources (plain, .gz and .zst files beside `gzip -dc` / `zstd -dc` of the same
files) belongs in SOURCES below once train_bpe reads file sources; today the buffer is measured.

Usage: python bench/bench_counting.py [--threads 1,2,4,all] [--megabytes 100] [--repeat 3]
       [--reference-megabytes 20] [--data DIR]
"""

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from collections import Counter
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tools"))
from corpus import data_dir, paragraphs, read_text  # noqa: E402

EOT = b"<|endoftext|>"
# What can be counted, and how a child measures it. File sources join when they can be counted.
SOURCES = ["buffer"]


def build_buffer(data: Path, megabytes: float) -> bytes:
    pieces = []
    for path in sorted((data / "text").iterdir()):
        if path.is_file():
            pieces += [p.encode() for p in paragraphs(read_text(path))]
    one = EOT.join(pieces)
    copies = max(1, -(-int(megabytes * 1e6) // len(one)))
    return EOT.join([one] * copies)


def peak_mib() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def child(buffer_file: str, repeat: int) -> None:
    import vornalith_core as core

    text = Path(buffer_file).read_bytes()
    devnull = os.open(os.devnull, os.O_WRONLY)
    saved = os.dup(2)
    os.dup2(devnull, 2)  # the counting lines, once per call
    try:
        distinct = len(core.pretokenized_counts(text))  # warm-up: the pool, page faults
        times = []
        for _ in range(repeat):
            start = time.perf_counter()
            core.pretokenized_counts(text)
            times.append(time.perf_counter() - start)
    finally:
        os.dup2(saved, 2)
    print(json.dumps({"seconds": statistics.median(times), "bytes": len(text),
                      "distinct": distinct, "peak_mib": peak_mib()}))


def reference_mb_per_s(text: bytes, megabytes: float) -> float:
    """Counter over the regex oracle's pretokens on one thread, on an even sample of the
    documents (every k-th) of about `megabytes` MB."""
    from pretoken_oracle import pretokens

    documents = [d for d in text.split(EOT) if d]
    step = max(1, int(len(text) / (megabytes * 1e6)))
    sample = documents[::step]
    size = sum(map(len, sample))
    start = time.perf_counter()
    total = Counter()
    for doc in sample:
        total.update(m.encode() for m in pretokens(0, doc.decode()))
    return size / 1e6 / (time.perf_counter() - start)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", default="1,2,4,all")
    ap.add_argument("--megabytes", type=float, default=100)
    ap.add_argument("--reference-megabytes", type=float, default=20)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--data", type=Path, default=None)
    ap.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args.child[0], int(args.child[1]))
        return

    data = args.data or data_dir()
    buffer = build_buffer(data, args.megabytes)
    all_threads = os.cpu_count() or 1
    threads = [all_threads if t == "all" else int(t) for t in args.threads.split(",")]
    reference = reference_mb_per_s(buffer, args.reference_megabytes)
    print(f"buffer: {len(buffer) / 1e6:.1f} MB of every corpus, paragraphs joined with "
          f"<|endoftext|>; regex + Counter reference: {reference:.2f} MB/s on one thread")
    print(f"{'source':<8} {'threads':>7} {'MB/s':>9} {'x regex':>8} {'scaling':>8} "
          f"{'distinct':>10} {'peak MiB':>9}")
    with tempfile.TemporaryDirectory() as tmp:
        buffer_file = Path(tmp) / "buffer.txt"
        buffer_file.write_bytes(buffer)
        del buffer
        one_thread = None
        for t in threads:
            run = subprocess.run(
                [sys.executable, __file__, "--child", str(buffer_file), str(args.repeat)],
                env=dict(os.environ, VORNALITH_NUM_THREADS=str(t)),
                capture_output=True, text=True, check=True,
            )
            r = json.loads(run.stdout.strip().splitlines()[-1])
            mb_s = r["bytes"] / 1e6 / r["seconds"]
            if t == 1:
                one_thread = mb_s
            scaling = f"{100 * mb_s / (one_thread * t):.0f}%" if one_thread else "-"
            print(f"{'buffer':<8} {t:>7} {mb_s:>9.1f} {mb_s / reference:>8.1f} {scaling:>8} "
                  f"{r['distinct']:>10} {r['peak_mib']:>9.0f}")


if __name__ == "__main__":
    main()
