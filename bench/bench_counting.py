"""Pretoken counting throughput: vornalith's pretokenized_counts on one large buffer at several
thread counts, beside collections.Counter over the `regex` module's findall of the r50k pattern
on one thread; then the counting of file sources, as train_bpe counts them, beside decompressing
the same files alone; then the memory of counting a large .zst of short documents.

The buffer is every corpus of the test data, cut into paragraphs joined with "<|endoftext|>",
repeated until it holds at least --megabytes MB. Each thread count runs in a subprocess of its own,
because the pool's size is fixed at its first use (VORNALITH_NUM_THREADS). A run counts once to
warm up, then --repeat times; the table shows the median MB/s, the speed against the regex
reference, the scaling against one thread (100% = linear) and the subprocess's peak resident
memory.

File sources: the buffer stored plain, as .gz (`gzip -6`) and as .zst (`zstd -3`), counted as a
TextFileSource cut at "<|endoftext|>" by the native count_bench (built into build/bench; it calls
the counting driver of train_bpe's file sources directly, best of --repeat runs). "x decomp" is
the counting speed against `gzip -dc` / `zstd -dc` of the same file to /dev/null (best of
--repeat, measured in the same run); MB/s counts decompressed bytes.

Memory: --memory-megabytes MB of short documents (one to three lines of the English corpora,
shuffled) joined with "<|endoftext|>" and compressed with zstd, counted at one and all threads;
the peak resident memory should stay near the size of the counts, far below the decompressed size.

Usage: python bench/bench_counting.py [--threads 1,2,4,all] [--megabytes 100] [--repeat 3]
       [--reference-megabytes 20] [--memory-megabytes 400] [--sources buffer,files,memory]
       [--data DIR]
"""

import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from collections import Counter
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tools"))
from corpus import best_seconds, data_dir, paragraphs, peak_resident_mib, read_text  # noqa: E402
from harness import build_native_bench, thread_counts  # noqa: E402

EOT = b"<|endoftext|>"
SOURCES = ["buffer", "files", "memory"]
# Each compressed form of the file rows: suffix, the command that writes it from standard input,
# and the command that decompresses it alone.
COMPRESSED = {
    "gz": (".gz", ["gzip", "-6", "-c"], ["gzip", "-dc"]),
    "zst": (".zst", ["zstd", "-q", "-3", "-c"], ["zstd", "-q", "-dc"]),
}


def build_buffer(data: Path, megabytes: float) -> bytes:
    pieces = []
    for path in sorted((data / "text").iterdir()):
        if path.is_file():
            pieces += [p.encode() for p in paragraphs(read_text(path))]
    one = EOT.join(pieces)
    copies = max(1, -(-int(megabytes * 1e6) // len(one)))
    return EOT.join([one] * copies)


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
                      "distinct": distinct, "peak_mib": peak_resident_mib()}))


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


def count_files(bench: Path, path: Path, threads: int, repeat: int) -> dict:
    run = subprocess.run([str(bench), "--repeat", str(repeat), str(path)],
                         env=dict(os.environ, VORNALITH_NUM_THREADS=str(threads)),
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, check=True)
    return json.loads(run.stdout.strip().splitlines()[-1])


def compress(source: Path, kind: str) -> Path:
    suffix, command, _ = COMPRESSED[kind]
    target = source.with_name(source.name + suffix)
    with open(source, "rb") as raw, open(target, "wb") as out:
        subprocess.run(command, stdin=raw, stdout=out, check=True)
    return target


def decompress_seconds(path: Path, kind: str, repeat: int) -> float:
    command = [*COMPRESSED[kind][2], str(path)]
    return best_seconds(lambda: subprocess.run(command, stdout=subprocess.DEVNULL, check=True),
                        repeat)


def buffer_rows(buffer_file: Path, reference: float, threads, repeat: int) -> None:
    print(f"{'source':<8} {'threads':>7} {'MB/s':>9} {'x regex':>8} {'scaling':>8} "
          f"{'distinct':>10} {'peak MiB':>9}")
    one_thread = None
    for t in threads:
        run = subprocess.run(
            [sys.executable, __file__, "--child", str(buffer_file), str(repeat)],
            env=dict(os.environ, VORNALITH_NUM_THREADS=str(t)),
            capture_output=True, text=True, check=True,
        )
        r = json.loads(run.stdout.strip().splitlines()[-1])
        mb_s = r["bytes"] / 1e6 / r["seconds"]
        if t == 1:
            one_thread = mb_s
        scaling = f"{100 * mb_s / (one_thread * t):.0f}%" if one_thread else "-"
        print(f"{'buffer':<8} {t:>7} {mb_s:>9.1f} {mb_s / reference:>8.1f} {scaling:>8} "
              f"{r['distinct']:>10} {r['peak_mib']:>9.0f}", flush=True)


def file_rows(bench: Path, buffer_file: Path, threads, repeat: int) -> None:
    size = buffer_file.stat().st_size
    forms = [("plain", buffer_file, None)]
    for kind, (_, command, decompress) in COMPRESSED.items():
        if shutil.which(command[0]) is None:
            print(f"({kind}: no {command[0]} command, rows skipped)")
            continue
        path = compress(buffer_file, kind)
        forms.append((kind, path, size / 1e6 / decompress_seconds(path, kind, repeat)))
    print(f"\nfile sources ({size / 1e6:.1f} MB decompressed; TextFileSource cut at <|endoftext|>)")
    print(f"{'file':<8} {'file MB':>8} {'threads':>7} {'MB/s':>9} {'decomp MB/s':>12} "
          f"{'x decomp':>9} {'distinct':>10} {'peak MiB':>9}")
    for name, path, decompress_mb_s in forms:
        for t in threads:
            r = count_files(bench, path, t, repeat)
            mb_s = size / 1e6 / r["seconds"]
            decomp = f"{decompress_mb_s:12.1f}" if decompress_mb_s else f"{'-':>12}"
            ratio = f"{mb_s / decompress_mb_s:9.2f}" if decompress_mb_s else f"{'-':>9}"
            print(f"{name:<8} {path.stat().st_size / 1e6:8.1f} {t:>7} {mb_s:>9.1f} {decomp} "
                  f"{ratio} {r['distinct']:>10} {r['peak_mib']:>9.0f}", flush=True)


def short_documents(data: Path, megabytes: float):
    """Chunks of about 1 MB: one to three lines of the English corpora at a time, shuffled,
    joined with <|endoftext|>, until `megabytes` MB."""
    lines = []
    for path in sorted((data / "text").glob("en_*")):
        lines += [line.strip().encode() for line in read_text(path).splitlines() if line.strip()]
    rng = random.Random(18)
    written, chunk = 0, []
    while written < megabytes * 1e6:
        at = rng.randrange(len(lines))
        document = b" ".join(lines[at : at + rng.randint(1, 3)])
        chunk.append(document)
        written += len(document) + len(EOT)
        if len(chunk) == 4000:
            yield EOT.join(chunk) + EOT
            chunk = []
    if chunk:
        yield EOT.join(chunk) + EOT


def memory_rows(bench: Path, data: Path, tmp: Path, megabytes: float, threads) -> None:
    if shutil.which("zstd") is None:
        print("\n(memory: no zstd command, rows skipped)")
        return
    path = tmp / "short.txt.zst"
    size = 0
    with open(path, "wb") as out:
        writer = subprocess.Popen(["zstd", "-q", "-3", "-T0", "-c"], stdin=subprocess.PIPE,
                                  stdout=out)
        for chunk in short_documents(data, megabytes):
            writer.stdin.write(chunk)
            size += len(chunk)
        writer.stdin.close()
        if writer.wait() != 0:
            raise RuntimeError("zstd failed")
    print(f"\nmemory: {size / 1e6:.0f} MB of short documents as a {path.stat().st_size / 1e6:.0f} MB "
          f".zst")
    print(f"{'threads':>7} {'seconds':>8} {'distinct':>10} {'peak MiB':>9} {'decompressed MiB':>17}")
    for t in sorted({1, max(threads)}):
        r = count_files(bench, path, t, 1)
        print(f"{t:>7} {r['seconds']:>8.2f} {r['distinct']:>10} {r['peak_mib']:>9.0f} "
              f"{size / 2**20:>17.0f}", flush=True)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", default="1,2,4,all")
    ap.add_argument("--megabytes", type=float, default=100)
    ap.add_argument("--reference-megabytes", type=float, default=20)
    ap.add_argument("--memory-megabytes", type=float, default=400)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--sources", default=",".join(SOURCES))
    ap.add_argument("--data", type=Path, default=None)
    ap.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args.child[0], int(args.child[1]))
        return

    data = args.data or data_dir()
    sources = args.sources.split(",")
    threads = thread_counts(args.threads)
    bench = build_native_bench("count_bench") if {"files", "memory"} & set(sources) else None
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        if {"buffer", "files"} & set(sources):
            buffer = build_buffer(data, args.megabytes)
            buffer_file = tmp / "buffer.txt"
            buffer_file.write_bytes(buffer)
            if "buffer" in sources:
                reference = reference_mb_per_s(buffer, args.reference_megabytes)
                print(f"buffer: {len(buffer) / 1e6:.1f} MB of every corpus, paragraphs joined "
                      f"with <|endoftext|>; regex + Counter reference: {reference:.2f} MB/s on "
                      f"one thread")
            del buffer
            if "buffer" in sources:
                buffer_rows(buffer_file, reference, threads, args.repeat)
            if "files" in sources:
                file_rows(bench, buffer_file, threads, args.repeat)
        if "memory" in sources:
            memory_rows(bench, data, tmp, args.memory_megabytes, threads)


if __name__ == "__main__":
    main()
