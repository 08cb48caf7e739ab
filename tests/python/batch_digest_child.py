"""Run in a subprocess by test_batch.py, because the thread pool's size is fixed at its first use in
a process: encodes pickled documents with encode_batch, parallel and serial, and prints a JSON
object with a digest of each result (flat ids, then row lengths).

Usage: python batch_digest_child.py RANK_FILE DOCUMENTS_PICKLE
"""

import hashlib
import json
import pickle
import sys

import awkward as ak
import numpy as np

import vornalith_core as core


def digest(result) -> str:
    ids = ak.to_numpy(ak.flatten(result)).astype(np.uint32)
    counts = ak.to_numpy(ak.num(result)).astype(np.int64)
    return hashlib.sha256(ids.tobytes() + b"|" + counts.tobytes()).hexdigest()


def main() -> None:
    rank_file, documents_file = sys.argv[1:3]
    with open(documents_file, "rb") as f:
        documents = pickle.load(f)
    tok = core.BPETokenizer.from_tiktoken(rank_file)
    out = {
        "parallel": digest(tok.encode_batch(documents, parallel=True)),
        # A second parallel call runs on the worker forks that the first one left behind.
        "parallel_again": digest(tok.encode_batch(documents, parallel=True)),
        "serial": digest(tok.encode_batch(documents, parallel=False)),
    }
    print(json.dumps(out))


if __name__ == "__main__":
    main()
