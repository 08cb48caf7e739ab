"""BPE training: vornalith's train_bpe beside the tokenizers package's BpeTrainer (configured as the
byte-level trainer train_bpe reproduces, trained with train_from_iterator over the same documents),
at two vocabulary sizes and several thread counts.

Corpora: English prose (the en_* files), code (the code_* files) and all of text/, each file
decompressed and the files joined with "<|endoftext|>" (about 76 MB for all). Every measurement
runs in a subprocess of its own, because each library fixes its pool size at first use
(VORNALITH_NUM_THREADS, RAYON_NUM_THREADS). For vornalith the counting phase is timed apart (from
its "Pretokenization took" line); "merging" is the rest (words, pair index and merge loop). The
peak column is the subprocess's peak resident memory, the corpus itself included.

Inputs: the corpus as `bytes`, and (vornalith only) the same corpus as a .zst file (`zstd -3`, or
the zstandard package) read through a TextFileSource cut at "<|endoftext|>", which counts the same
documents. A compressed file has no "Pretokenization took" line: its "count s" runs from the call
to the "{} unique words" line (counting and building the words), stamped as the child writes it.

Usage: python bench/bench_train.py [--threads 1,2,4,all] [--vocab 8192,32768]
       [--corpora english,code,all] [--libs vornalith,tokenizers] [--inputs bytes,zst]
       [--data DIR]
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tools"))
from corpus import data_dir, peak_resident_mib, read_bytes  # noqa: E402
from harness import thread_counts  # noqa: E402

EOT = b"<|endoftext|>"
CORPORA = {"english": "en_*", "code": "code_*", "all": "*"}
LIBRARIES = ["vornalith", "tokenizers"]
INPUTS = ["bytes", "zst"]


def build_corpus(data: Path, pattern: str) -> bytes:
    files = sorted(p for p in (data / "text").glob(pattern) if p.is_file())
    return EOT.join(read_bytes(p) for p in files)


def seconds_of(text: str) -> float:
    """A duration in the form of the counting line: 2s, 1.25s, 830.5ms, 12.3µs, 640ns."""
    number, unit = re.fullmatch(r"([0-9.]+)(s|ms|µs|ns)", text).groups()
    return float(number) * {"s": 1, "ms": 1e-3, "µs": 1e-6, "ns": 1e-9}[unit]


def child(library: str, input_kind: str, corpus_file: str, vocab_size: int,
          result_file: str) -> None:
    if library == "vornalith":
        import vornalith_core as core

        if input_kind == "zst":
            in_data = core.TextFileSource([corpus_file], separator=EOT)
        else:
            in_data = Path(corpus_file).read_bytes()
        os.write(1, b"START\n")  # the parent stamps the lines as they come
        start = time.perf_counter()
        core.train_bpe(in_data, vocab_size, ["<|endoftext|>"])
        seconds = time.perf_counter() - start
    else:
        from bpe_reference import bpe_trainer

        text = Path(corpus_file).read_bytes()
        documents = [d.decode() for d in text.split(EOT) if d]
        tokenizer, trainer = bpe_trainer(vocab_size)
        start = time.perf_counter()
        tokenizer.train_from_iterator(documents, trainer)
        seconds = time.perf_counter() - start
    Path(result_file).write_text(json.dumps({"seconds": seconds, "peak_mib": peak_resident_mib()}))


def measure(library, input_kind, corpus_file, vocab_size, threads, tmp):
    result_file = Path(tmp) / "result.json"
    err_file = Path(tmp) / "stderr.txt"
    env = dict(os.environ, VORNALITH_NUM_THREADS=str(threads), RAYON_NUM_THREADS=str(threads))
    stamps = {}
    with open(err_file, "w") as err:
        child_process = subprocess.Popen(
            [sys.executable, __file__, "--child", library, input_kind, str(corpus_file),
             str(vocab_size), str(result_file)],
            env=env, stdout=subprocess.PIPE, stderr=err, text=True,
        )
        for line in child_process.stdout:
            if line == "START\n":
                stamps["start"] = time.perf_counter()
            elif line.endswith(" unique words\n"):
                stamps["words"] = time.perf_counter()
        if child_process.wait() != 0:
            raise RuntimeError(err_file.read_text()[-2000:])
    result = json.loads(result_file.read_text())
    took = re.search(r"^Pretokenization took (\S+)$", err_file.read_text(), re.M)
    if input_kind == "zst" and "words" in stamps:
        result["count_seconds"] = stamps["words"] - stamps["start"]
    else:
        result["count_seconds"] = seconds_of(took.group(1)) if took else None
    return result


def write_zst(source: Path) -> Path:
    target = source.with_name(source.name + ".zst")
    if shutil.which("zstd"):
        subprocess.run(["zstd", "-q", "-3", "-f", str(source), "-o", str(target)], check=True)
    else:
        import zstandard

        target.write_bytes(zstandard.ZstdCompressor(level=3).compress(source.read_bytes()))
    return target


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", default="1,2,4,all")
    ap.add_argument("--vocab", default="8192,32768")
    ap.add_argument("--corpora", default="english,code,all")
    ap.add_argument("--libs", default=",".join(LIBRARIES))
    ap.add_argument("--data", type=Path, default=None)
    ap.add_argument("--inputs", default=",".join(INPUTS))
    ap.add_argument("--child", nargs=5, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        library, input_kind, corpus_file, vocab_size, result_file = args.child
        child(library, input_kind, corpus_file, int(vocab_size), result_file)
        return

    data = args.data or data_dir()
    threads = thread_counts(args.threads)
    print(f"{'corpus':<8} {'MB':>5} {'V':>6} {'input':<6} {'threads':>7} {'library':<11} "
          f"{'seconds':>8} {'count s':>8} {'merge s':>8} {'x BpeTrainer':>12} {'peak MiB':>9}")
    with tempfile.TemporaryDirectory() as tmp:
        for corpus in args.corpora.split(","):
            corpus_file = Path(tmp) / f"{corpus}.txt"
            corpus_file.write_bytes(build_corpus(data, CORPORA[corpus]))
            megabytes = corpus_file.stat().st_size / 1e6
            inputs = args.inputs.split(",")
            zst_file = write_zst(corpus_file) if "zst" in inputs else None
            for vocab_size in map(int, args.vocab.split(",")):
                for t in threads:
                    results = {}
                    for library in args.libs.split(","):
                        for input_kind in inputs:
                            if input_kind == "zst" and library != "vornalith":
                                continue  # BpeTrainer is given the documents in memory
                            path = zst_file if input_kind == "zst" else corpus_file
                            results[library, input_kind] = measure(library, input_kind, path,
                                                                   vocab_size, t, tmp)
                    reference = results.get(("tokenizers", "bytes"), {}).get("seconds")
                    for (library, input_kind), r in results.items():
                        counted = r["count_seconds"]
                        count = f"{counted:8.2f}" if counted is not None else f"{'-':>8}"
                        merge = (f"{r['seconds'] - counted:8.2f}" if counted is not None
                                 else f"{'-':>8}")
                        ratio = (f"{reference / r['seconds']:12.1f}"
                                 if reference and library != "tokenizers" else f"{'-':>12}")
                        print(f"{corpus:<8} {megabytes:5.1f} {vocab_size:6} {input_kind:<6} "
                              f"{t:>7} {library:<11} {r['seconds']:8.2f} {count} {merge} {ratio} "
                              f"{r['peak_mib']:9.0f}", flush=True)


if __name__ == "__main__":
    main()
