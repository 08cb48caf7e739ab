"""Memory around long pretokens: the resident memory before, at its peak during, and after an
`encode` of one document without spaces (one letter run of 50 MB, a single pretoken), and an
`encode_batch` of 8 such documents of 60 MB each, as minified code or base64 blobs in crawled text
would give. What stays after the call is the tokenizer's caches (the pretoken's bytes and its ids),
the input and the result.

Each case runs in a subprocess of its own (the peak is the process's high-water mark).

Usage: python bench/bench_long_pretokens.py [--cases encode,batch] [--data DIR]
The batch case needs about 10 GB of memory with 8 pool threads.
"""

import argparse
import subprocess
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tools"))
from corpus import data_dir  # noqa: E402

CHILD = r"""
import random, sys, time
import vornalith_core as core

def mib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) // 1024

case, ranks = sys.argv[1], sys.argv[2]
tok = core.BPETokenizer.from_tiktoken(ranks)
rng = random.Random(1)
letters = b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
block = bytes(rng.choice(letters) for _ in range(1 << 16))
def document(size):
    return block * (size // len(block))
docs = [document(50_000_000)] if case == "encode" else [document(60_000_000) for _ in range(8)]
before = mib("VmRSS")
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # resets the high-water mark
start = time.perf_counter()
result = tok.encode(docs[0]) if case == "encode" else tok.encode_batch(docs)
seconds = time.perf_counter() - start
peak, after = mib("VmHWM"), mib("VmRSS")
del result
print(case, before, peak, after, mib("VmRSS"), round(seconds, 1))
"""


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--cases", default="encode,batch")
    ap.add_argument("--data", default=str(data_dir()))
    args = ap.parse_args()
    ranks = str(Path(args.data) / "tiktoken" / "r50k_base.tiktoken")
    print("resident memory in MiB: before the call, its peak, after it, after dropping the result")
    print(f"{'case':8} {'before':>8} {'peak':>8} {'after':>8} {'-result':>8} {'seconds':>8}",
          flush=True)
    for case in args.cases.split(","):
        run = subprocess.run([sys.executable, "-c", CHILD, case, ranks], capture_output=True,
                             text=True, check=True)
        name, *numbers = run.stdout.split()
        print(f"{name:8} " + " ".join(f"{n:>8}" for n in numbers))


if __name__ == "__main__":
    main()
