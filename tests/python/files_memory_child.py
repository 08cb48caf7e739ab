"""Run in a subprocess by test_files.py: one encode_files call on a large file, measured alone.

Loads the tokenizer, warms up with a smaller call (the pool, the forks, the imports), then encodes
the file and prints a JSON object with the digest of the rows, the number of ids and the growth of
the peak resident memory over the resident memory before the call, in bytes.

Usage: python files_memory_child.py RANK_FILE PATH PARALLEL(0|1) WARM_UP_PATH
"""

import json
import os
import sys

import vornalith_core as core

from batch_digest_child import digest_of


def resident_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def peak_bytes() -> int:
    # The peak of this process's own memory: ru_maxrss would also count the parent's resident
    # memory at the fork that started this process.
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmHWM in /proc/self/status")


def main() -> None:
    rank_file, path, parallel, warm_up = sys.argv[1:5]
    parallel = parallel == "1"
    tok = core.BPETokenizer.from_tiktoken(rank_file)
    tok.encode_files(warm_up, parallel=parallel)
    before = resident_bytes()
    rows = tok.encode_files(path, parallel=parallel)
    growth = peak_bytes() - before
    print(json.dumps({"digest": digest_of(rows), "ids": int(sum(len(r) for r in rows)),
                      "growth": growth}))


if __name__ == "__main__":
    main()
