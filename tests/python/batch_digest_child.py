"""Run in a subprocess by test_batch.py, because the thread pool's size is fixed at its first use in
a process: encodes pickled documents with encode_batch, parallel and serial, and prints a JSON
object with a digest of each result (flat ids, then row lengths); test_batch.py digests the
expected result with the same `digest`.

Usage: python batch_digest_child.py RANK_FILE DOCUMENTS_PICKLE
"""

import hashlib
import json
import pickle
import sys

import awkward as ak
import numpy as np

import vornalith_core as core


def digest(flat, counts) -> str:
    """A digest of a batch result given as its flat ids and its row lengths."""
    return hashlib.sha256(
        flat.astype(np.uint32).tobytes() + b"|" + counts.astype(np.int64).tobytes()
    ).hexdigest()


def digest_of(result) -> str:
    return digest(ak.to_numpy(ak.flatten(result)), ak.to_numpy(ak.num(result)))


def main() -> None:
    rank_file, documents_file = sys.argv[1:3]
    with open(documents_file, "rb") as f:
        documents = pickle.load(f)
    tok = core.BPETokenizer.from_tiktoken(rank_file)
    out = {
        "parallel": digest_of(tok.encode_batch(documents, parallel=True)),
        # A second parallel call runs on the worker forks that the first one left behind.
        "parallel_again": digest_of(tok.encode_batch(documents, parallel=True)),
        "serial": digest_of(tok.encode_batch(documents, parallel=False)),
    }
    print(json.dumps(out))


if __name__ == "__main__":
    main()
