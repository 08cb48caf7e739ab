"""File encoding throughput: vornalith's encode_files straight from disk against reading the same
documents in Python and encoding them with vornalith's encode_batch, tiktoken's
encode_ordinary_batch and the tokenizers package's encode_batch, on the r50k vocabulary; and file
loading alone (the native load_bench, which this script builds into build/bench) against Python's
gzip.decompress and the zstandard package.

Sources, each plain, as .gz and as .zst, written once into a temporary directory: English prose as
one whole-file document ("whole"), the same cut at blank lines ("paras", separator b"\\n\\n"), and
the multilingual JSON Lines file ("jsonl"). Each (source, compression, library, thread count) runs
in a subprocess of its own, because every library fixes its pool size at first use. A run encodes
once to warm up, then --repeat times; the table shows the median MB/s over the decompressed bytes,
the id count (a cross-check) and the peak resident memory with its growth over the memory after
loading. The "read+" rows include Python's reading, decompressing and splitting in their time.

Usage: python bench/bench_files.py [--threads 1,all] [--copies 8] [--repeat 3]
       [--libs files,batch,tiktoken,tokenizers] [--sources whole,paras,jsonl]
       [--compressions plain,gz,zst] [--no-load] [--data DIR]
"""

import argparse
import glob
import gzip
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tools"))
sys.path.insert(0, str(REPO / "bench"))
from corpus import best_seconds, data_dir, read_bytes  # noqa: E402
from bench_batch import ENCODINGS, tiktoken_encoding, vornalith_tokenizer  # noqa: E402
from harness import build_native_bench, current_rss_mib, peak_resident_mib, run_child, thread_counts  # noqa: E402,E501

LIBRARIES = ["files", "batch", "tiktoken", "tokenizers"]
SOURCES = ["whole", "paras", "jsonl"]
COMPRESSIONS = ["plain", "gz", "zst"]
SUFFIX = {"plain": "", "gz": ".gz", "zst": ".zst"}


def write_sources(data: Path, copies: int, root: Path) -> None:
    english = b"".join(read_bytes(f) for f in sorted(glob.glob(str(data / "text" / "en_*"))))
    jsonl = (data / "text" / "documents_multilingual.jsonl").read_bytes()
    import zstandard

    for name, contents in (("whole.txt", english * copies), ("paras.txt", english * copies),
                           ("docs.jsonl", jsonl * copies)):
        path = root / name
        path.write_bytes(contents)
        (root / (name + ".gz")).write_bytes(gzip.compress(contents, compresslevel=6))
        (root / (name + ".zst")).write_bytes(zstandard.ZstdCompressor(level=3).compress(contents))


def source_path(root: Path, source: str, compression: str) -> Path:
    name = {"whole": "whole.txt", "paras": "paras.txt", "jsonl": "docs.jsonl"}[source]
    return root / (name + SUFFIX[compression])


def python_read(path: Path) -> bytes:
    raw = path.read_bytes()
    if path.suffix == ".gz":
        return gzip.decompress(raw)
    if path.suffix == ".zst":
        import zstandard

        return zstandard.ZstdDecompressor().decompress(raw)
    return raw


def python_documents(path: Path, source: str):
    data = python_read(path)
    if source == "jsonl":
        return [json.loads(line)["text"] for line in data.split(b"\n") if line.strip()]
    text = data.decode("utf-8")
    return [text] if source == "whole" else [p for p in text.split("\n\n") if p]


def make_call(library: str, source: str, path: Path, data: Path, threads: int):
    """A function that encodes the source once and returns the id count."""
    if library in ("files", "batch"):
        import vornalith_core

        tok = vornalith_tokenizer("r50k", data, vornalith_core)
        if library == "files":
            arg = {"whole": str(path),
                   "paras": vornalith_core.TextFileSource([str(path)], b"\n\n"),
                   "jsonl": str(path)}[source]
            return lambda: len(tok.encode_files(arg).layout.content)
        docs = python_documents(path, source)  # in memory: not timed
        return lambda: len(tok.encode_batch(docs).layout.content)
    if library == "tiktoken":
        enc = tiktoken_encoding("r50k", data)
        return lambda: sum(map(len, enc.encode_ordinary_batch(python_documents(path, source),
                                                              num_threads=threads)))
    import tokenizers

    tok = tokenizers.Tokenizer.from_file(str(data / "hf" / ENCODINGS["r50k"]["hf"]))
    return lambda: sum(len(e.ids) for e in tok.encode_batch(python_documents(path, source),
                                                             add_special_tokens=False))


def child(library, source, path, threads, repeat, data) -> None:
    size = len(python_read(path))
    call = make_call(library, source, path, data, threads)
    loaded = current_rss_mib()
    ids = call()
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    seconds = statistics.median(times)
    print(json.dumps({"bytes": size, "ids": ids, "mb_per_s": size / 1e6 / seconds,
                      "peak_mib": peak_resident_mib(), "growth_mib": peak_resident_mib() - loaded}))


def run_one(library, source, path, threads, repeat, data):
    return run_child(__file__, ["--child", library, source, path, threads, "--repeat", repeat,
                                "--data", data], threads)


def load_table(root: Path, cpus: int) -> None:
    """Decompression alone: the native loader against gzip.decompress and zstandard."""
    import zstandard

    bench = build_native_bench("load_bench")
    files = [source_path(root, "whole", c) for c in COMPRESSIONS[1:]]
    run = subprocess.run([str(bench), *map(str, files), "--copies", str(cpus)],
                         env=dict(os.environ, VORNALITH_NUM_THREADS=str(cpus)),
                         capture_output=True, text=True, check=True)
    lines = run.stdout.splitlines()
    header = f"{'file':<16} {'MB':>7} {'loader MB/s':>12} {'Python MB/s':>12} {'ratio':>6}"
    print("\nDecompression alone (best of 5; Python: gzip.decompress, zstandard)")
    print(header)
    print("-" * len(header))
    for path, line in zip(files, lines):
        _, mb, ours = line.split()
        raw = path.read_bytes()
        if path.suffix == ".gz":
            python = lambda: gzip.decompress(raw)  # noqa: E731
        else:
            python = lambda: zstandard.ZstdDecompressor().decompress(raw)  # noqa: E731
        best = best_seconds(python, 5)
        theirs = float(mb) / best
        print(f"{path.name:<16} {float(mb):>7.1f} {float(ours):>12.1f} {theirs:>12.1f} "
              f"{float(ours) / theirs:>6.2f}")
    _, n, serial, parallel, speedup, threads = lines[-1].split()
    print(f"\n{n} files ({len(files)} kinds x {cpus}) loaded serially in {float(serial):.3f} s, "
          f"on {threads} threads in {float(parallel):.3f} s: {float(speedup):.2f} times faster")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--threads", default="1,all")
    parser.add_argument("--copies", type=int, default=8,
                        help="the sources hold their corpus this many times over")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--libs", default=",".join(LIBRARIES))
    parser.add_argument("--sources", default=",".join(SOURCES))
    parser.add_argument("--compressions", default=",".join(COMPRESSIONS))
    parser.add_argument("--no-load", action="store_true", help="skip the decompression table")
    parser.add_argument("--data", type=Path, default=data_dir())
    parser.add_argument("--child", nargs=4, metavar=("LIBRARY", "SOURCE", "PATH", "THREADS"))
    args = parser.parse_args()
    if args.child:
        library, source, path, threads = args.child
        child(library, source, Path(path), int(threads), args.repeat, args.data)
        return

    cpus = len(os.sched_getaffinity(0))
    threads = thread_counts(args.threads)
    names = {"files": "encode_files", "batch": "encode_batch", "tiktoken": "read+tiktoken",
             "tokenizers": "read+tokenizers"}
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        write_sources(args.data, args.copies, root)
        print(f"{cpus} processors; sources x{args.copies}; median of {args.repeat} runs after a "
              "warm-up; encode_batch on documents already in memory; growth = peak RSS minus RSS "
              "after loading")
        header = (f"{'source':<6} {'file':<5} {'MB':>6} {'library':<16} {'threads':>7} "
                  f"{'MB/s':>8} {'ids':>10} {'peak MiB':>9} {'growth':>7}")
        print(header)
        print("-" * len(header))
        for source in args.sources.split(","):
            for compression in args.compressions.split(","):
                path = source_path(root, source, compression)
                for library in args.libs.split(","):
                    for n in threads:
                        r = run_one(library, source, path, n, args.repeat, args.data)
                        label = f"{source:<6} {compression:<5}"
                        if "error" in r:
                            print(f"{label} {'':>6} {names[library]:<16} {n:>7} error: {r['error']}")
                            continue
                        print(f"{label} {r['bytes'] / 1e6:>6.1f} {names[library]:<16} {n:>7} "
                              f"{r['mb_per_s']:>8.1f} {r['ids']:>10} {r['peak_mib']:>9.0f} "
                              f"{r['growth_mib']:>7.0f}", flush=True)
        if not args.no_load:
            load_table(root, cpus)


if __name__ == "__main__":
    main()
