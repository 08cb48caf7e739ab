"""Run in a subprocess by test_files.py: one encode_files call on a large file, measured alone.

Loads the tokenizer, warms up with a smaller call (the pool, the forks, the imports), then encodes
the file and prints a JSON object with the digest of the rows, the number of ids and the growth of
the peak resident memory over the resident memory before the call, in bytes.

Usage: python files_memory_child.py RANK_FILE PATH PARALLEL(0|1) WARM_UP_PATH
"""

import json
import os
import sys
from pathlib import Path

import vornalith_core as core

from batch_digest_child import digest_of

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
from corpus import peak_resident_mib  # noqa: E402


def resident_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def main() -> None:
    rank_file, path, parallel, warm_up = sys.argv[1:5]
    parallel = parallel == "1"
    tok = core.BPETokenizer.from_tiktoken(rank_file)
    tok.encode_files(warm_up, parallel=parallel)
    before = resident_bytes()
    rows = tok.encode_files(path, parallel=parallel)
    growth = int(peak_resident_mib() * (1 << 20)) - before
    print(json.dumps({"digest": digest_of(rows), "ids": int(sum(len(r) for r in rows)),
                      "growth": growth}))


if __name__ == "__main__":
    main()
