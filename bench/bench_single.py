"""Single-thread speed: pretokenization alone (native, every kind and path the processor offers)
and BPETokenizer.encode with a cold and a warm pretoken cache, against tiktoken's encode_ordinary
on the same rank file and the tokenizers package's encode on the same tokenizer.json, for the
r50k, cl100k and o200k vocabularies (see ENCODINGS in bench_batch.py).

The pretokenization rows come from bench/pretokenize_bench.cpp, which this script builds with
CMake into build/bench (the Python module cannot time pretokenization without Python overhead).

Usage: python bench/bench_single.py [--encodings r50k,cl100k,o200k] [--corpora english,code,multilingual]
       [--repeat 5] [--data DIR]
"""

import argparse
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_batch import (CORPORA, ENCODINGS, load_corpus, tiktoken_encoding,  # noqa: E402
                         vornalith_tokenizer)
from corpus import best_seconds, data_dir  # noqa: E402
from harness import build_native_bench  # noqa: E402

import tokenizers  # noqa: E402

import vornalith  # noqa: E402


def pretokenize_table(bench: Path, texts: dict) -> None:
    with tempfile.TemporaryDirectory() as tmp:
        cmd = [str(bench)]
        for name, data in texts.items():
            path = Path(tmp) / name
            path.write_bytes(data)
            cmd += [name, str(path)]
        rows = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout.split("\n")
    print(f"{'kind':22} {'path':8} " + " ".join(f"{c:>13}" for c in texts))
    table = {}
    for row in filter(None, rows):
        kind, path, name, mbs = row.split()
        table.setdefault((kind, path), {})[name] = mbs
    for (kind, path), cells in table.items():
        print(f"{kind:22} {path:8} " + " ".join(f"{cells.get(c, '-'):>13}" for c in texts))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--encodings", default=",".join(ENCODINGS))
    ap.add_argument("--corpora", default=",".join(CORPORA))
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--data", type=Path, default=data_dir())
    args = ap.parse_args()
    corpora = {name: "\n\n".join(load_corpus(args.data, name)) for name in args.corpora.split(",")}

    bench = build_native_bench("pretokenize_bench")
    print("# pretokenization alone, single thread (MB/s)")
    pretokenize_table(bench, {name: text.encode("utf-8") for name, text in corpora.items()})
    # Continuation bytes alone are the worst case of the look-backs over UTF-8: equal rates at 1
    # and 10 MB show linear time.
    print("\n# pretokenization of bytes 0x80-0xBF only, single thread (MB/s)")
    junk = bytes(0x80 + i % 0x40 for i in range(1 << 20))
    pretokenize_table(bench, {"cont_1MB": junk, "cont_10MB": junk * 10})

    for encoding in args.encodings.split(","):
        print(f"\n# encode, single thread, {encoding} (MB/s)")
        enc = tiktoken_encoding(encoding, args.data)
        hf = tokenizers.Tokenizer.from_file(str(args.data / "hf" / ENCODINGS[encoding]["hf"]))
        print(f"{'corpus':13} {'MB':>6} {'cold':>8} {'warm':>8} {'tiktoken':>9} {'tokenizers':>11} "
              f"{'warm/tiktoken':>14}")
        for name, text in corpora.items():
            data = text.encode("utf-8")
            mb = len(data) / 1e6
            cold_times = []
            for _ in range(max(1, args.repeat // 2)):
                tok = vornalith_tokenizer(encoding, args.data, vornalith)
                t0 = time.perf_counter()
                tok.encode(data)
                cold_times.append(time.perf_counter() - t0)
            cold = min(cold_times)
            warm = best_seconds(lambda: tok.encode(data), args.repeat)
            ref = best_seconds(lambda: enc.encode_ordinary(text), max(1, args.repeat // 2))
            other = best_seconds(lambda: hf.encode(text, add_special_tokens=False), 1)
            assert list(tok.encode(data)) == enc.encode_ordinary(text), (encoding, name)
            print(f"{name:13} {mb:6.1f} {mb / cold:8.0f} {mb / warm:8.0f} {mb / ref:9.1f} "
                  f"{mb / other:11.1f} {ref / warm:14.1f}", flush=True)


if __name__ == "__main__":
    main()
