"""Throughput of encode_batch_padded beside encode_batch, with the r50k vocabulary on the English
corpora cut into paragraphs (lines for a corpus of one sentence per line).

    python bench/bench_padded.py [--data DIR] [--repeat N] [--serial]

Prints MB/s (input bytes per second, best of N runs) for encode_batch, encode_batch_padded padded to
the longest row, and encode_batch_padded truncated and padded to a fixed width, plus the cost of the
matrix over encode_batch.
"""

import argparse
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools"))
from corpus import best_seconds, data_dir, paragraphs, read_text  # noqa: E402

import vornalith_core as core  # noqa: E402

ENGLISH = [
    "text/en_botchan_sentencepiece.txt.xz",
    "text/en_ewt_web_text_ud.txt.xz",
    "text/en_gutenberg_huckleberry_finn.txt.xz",
    "text/en_gutenberg_moby_dick.txt.xz",
    "text/en_gutenberg_pride_and_prejudice.txt.xz",
    "text/en_gutenberg_sherlock_holmes.txt.xz",
]


def documents(text: str):
    """Paragraphs; lines for a corpus of one sentence per line."""
    pieces = [p for p in paragraphs(text) if p.strip()]
    if len(pieces) < 10:
        pieces = [line for line in text.splitlines() if line.strip()]
    return pieces


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", default=str(data_dir()), help="the test data directory")
    parser.add_argument("--repeat", type=int, default=5, help="runs per measurement (best counts)")
    parser.add_argument("--serial", action="store_true", help="parallel=False")
    args = parser.parse_args()

    data = Path(args.data)
    tokenizer = core.BPETokenizer.from_tiktoken(data / "tiktoken" / "r50k_base.tiktoken")
    parallel = not args.serial
    longest = core.PadTruncate(0)
    fixed = core.PadTruncate(50256, max_length=256, pad_to_max_length=True, truncate=True)

    docs = []
    for name in ENGLISH:
        docs += documents(read_text(data / name))
    total = sum(len(d.encode()) for d in docs)
    # Warm the pretoken caches so that every method sees the same state.
    tokenizer.encode_batch(docs, parallel=parallel)

    grid, _ = tokenizer.encode_batch_padded(docs, longest, parallel=parallel)
    print(f"{len(docs)} documents, {total / 1e6:.2f} MB; longest row {grid.shape[1]} ids; "
          f"parallel={parallel}, repeat={args.repeat}")
    del grid

    runs = [
        ("encode_batch", lambda: tokenizer.encode_batch(docs, parallel=parallel)),
        ("encode_batch_padded (longest)",
         lambda: tokenizer.encode_batch_padded(docs, longest, parallel=parallel)),
        ("encode_batch_padded (256, trunc)",
         lambda: tokenizer.encode_batch_padded(docs, fixed, parallel=parallel)),
    ]
    base = None
    for name, call in runs:
        seconds = best_seconds(call, args.repeat)
        base = base or seconds
        print(f"{name:34s} {total / seconds / 1e6:8.1f} MB/s  {seconds * 1e3:8.1f} ms  "
              f"({seconds / base:.2f}x encode_batch)")


if __name__ == "__main__":
    main()
