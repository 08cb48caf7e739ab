"""SentencePiece encoding speed: vornalith's SentencePieceTokenizer against the tokenizers package on
the Llama-2, Phi-3 and Gemma-3 files, over English, code and multilingual corpora.

Two measurements, each in a subprocess of its own (the thread pools fix their size at first use:
VORNALITH_NUM_THREADS for vornalith, RAYON_NUM_THREADS for tokenizers):
  - single: `encode` of one document at a time on one thread, warm (a first pass over the corpus
    fills the object's caches, then the timed passes); tokenizers' `encode` with
    RAYON_NUM_THREADS=1;
  - batch: `encode_batch` of the whole corpus at 1, 2, 4 and all threads (tokenizers'
    `encode_batch` beside it); each call starts with fresh scratch states, so every pass is cold.
The table shows the median MB/s over the documents' UTF-8 bytes, vornalith's speed-up over
tokenizers, the scaling efficiency of the batch (MB/s at n threads over n times MB/s at one), the
processor time of one pass at one thread over that at n threads ("cpu eff": below 1 when threads
add work, whatever else runs on the machine), the processors busy (processor time over wall time),
the token count (a cross-check: both libraries must agree), and vornalith's resident memory after
loading, after the warm-up and at its peak.

Usage: python bench/bench_sentencepiece.py [--files llama2,phi3,gemma3]
       [--corpora english,code,multilingual] [--threads 1,2,4,all] [--repeat 3] [--copies 1]
       [--modes single,batch] [--data DIR]
The data directory defaults to VORNALITH_TEST_DATA, else ../shared/data beside the repository.
"""

import argparse
import json
import os
import statistics
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "bench"))
sys.path.insert(0, str(REPO / "tools"))
from bench_batch import load_corpus  # noqa: E402
from harness import (  # noqa: E402
    current_rss_mib, id_count, peak_resident_mib, run_child, thread_counts)
from corpus import data_dir, read_text  # noqa: E402

FILES = {
    "llama2": "llama2_7b_chat_tokenizer.json",
    "phi3": "phi3_mini_tokenizer.json",
    "gemma3": "gemma3_full_tokenizer.json.xz",
}
CORPORA = ["english", "code", "multilingual"]


def contents(data: Path, name: str) -> str:
    return read_text(data / "hf" / FILES[name])


def make_encoders(library: str, text: str):
    """(encode one document -> token count, encode a batch -> token count)."""
    if library == "vornalith":
        import vornalith_core

        tok = vornalith_core.load_hf_json(text)
        return (lambda doc: len(tok.encode(doc))), (lambda docs: id_count(tok.encode_batch(docs)))
    import tokenizers

    tok = tokenizers.Tokenizer.from_str(text)
    return (
        lambda doc: len(tok.encode(doc, add_special_tokens=False).ids),
        lambda docs: sum(len(e.ids) for e in tok.encode_batch(docs, add_special_tokens=False)),
    )


def child(library, name, corpus, mode, repeat, copies, data):
    docs = load_corpus(data, corpus) * copies
    size = sum(len(d.encode("utf-8")) for d in docs)
    one, batch = make_encoders(library, contents(data, name))
    loaded = current_rss_mib()
    if mode == "single":
        run = lambda: sum(one(d) for d in docs)  # noqa: E731
    else:
        run = lambda: batch(docs)  # noqa: E731
    tokens = run()  # warm-up: caches, pools, imports
    warm = current_rss_mib()
    times = []
    cpu_start = time.process_time()
    for _ in range(repeat):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    cpu = (time.process_time() - cpu_start) / repeat
    seconds = statistics.median(times)
    print(json.dumps({"documents": len(docs), "bytes": size, "tokens": tokens,
                      "mb_per_s": size / 1e6 / seconds, "cpu_s": cpu, "wall_s": seconds,
                      "loaded_mib": loaded, "warm_mib": warm, "peak_mib": peak_resident_mib()}))


def run_one(library, name, corpus, mode, threads, repeat, copies, data):
    return run_child(__file__, ["--child", library, name, corpus, mode, "--repeat", repeat,
                                "--copies", copies, "--data", data], threads)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--files", default=",".join(FILES))
    parser.add_argument("--corpora", default=",".join(CORPORA))
    parser.add_argument("--threads", default="1,2,4,all")
    parser.add_argument("--modes", default="single,batch")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--copies", type=int, default=1,
                        help="encode the corpus this many times over in one batch")
    parser.add_argument("--data", type=Path, default=data_dir())
    parser.add_argument("--child", nargs=4, metavar=("LIBRARY", "FILE", "CORPUS", "MODE"))
    args = parser.parse_args()
    if args.child:
        library, name, corpus, mode = args.child
        child(library, name, corpus, mode, args.repeat, args.copies, args.data)
        return

    cpus = len(os.sched_getaffinity(0))
    threads = thread_counts(args.threads)
    print(f"{cpus} processors; corpus x{args.copies}; median of {args.repeat} runs after a warm-up; "
          "RSS in MiB (vornalith): after loading / after the warm-up / peak")
    header = (f"{'file':<7} {'corpus':<13} {'MB':>5} {'mode':<7} {'thr':>3} {'vornalith':>10} "
              f"{'tokenizers':>10} {'ratio':>7} {'eff':>5} {'cpu eff':>7} {'busy':>5} "
              f"{'tokens':>10} {'agree':>5} {'RSS load/warm/peak':>19}")
    print(header)
    print("-" * len(header))
    for name in args.files.split(","):
        for corpus in args.corpora.split(","):
            for mode in args.modes.split(","):
                counts = [1] if mode == "single" else threads
                base = base_cpu = None
                for n in counts:
                    ours = run_one("vornalith", name, corpus, mode, n, args.repeat, args.copies,
                                   args.data)
                    ref = run_one("tokenizers", name, corpus, mode, n, 1, args.copies, args.data)
                    if "error" in ours or "error" in ref:
                        print(f"{name:<7} {corpus:<13} {'':>5} {mode:<7} {n:>3} error: "
                              f"{ours.get('error') or ref.get('error')}")
                        continue
                    base = base or ours["mb_per_s"]
                    base_cpu = base_cpu or ours["cpu_s"]
                    batch = mode == "batch"
                    eff = f"{ours['mb_per_s'] / (n * base):.2f}" if batch else ""
                    cpu_eff = f"{base_cpu / ours['cpu_s']:.2f}" if batch else ""
                    busy = ours["cpu_s"] / ours["wall_s"]
                    rss = f"{ours['loaded_mib']:.0f}/{ours['warm_mib']:.0f}/{ours['peak_mib']:.0f}"
                    print(f"{name:<7} {corpus:<13} {ours['bytes'] / 1e6:>5.1f} {mode:<7} {n:>3} "
                          f"{ours['mb_per_s']:>10.1f} {ref['mb_per_s']:>10.2f} "
                          f"{ours['mb_per_s'] / ref['mb_per_s']:>6.0f}x {eff:>5} {cpu_eff:>7} "
                          f"{busy:>5.1f} {ours['tokens']:>10} "
                          f"{'yes' if ours['tokens'] == ref['tokens'] else 'NO':>5} {rss:>19}",
                          flush=True)


if __name__ == "__main__":
    main()
