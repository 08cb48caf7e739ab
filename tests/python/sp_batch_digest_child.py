"""Run in a subprocess by test_sp_batch.py, because the thread pool's size is fixed at its first use
in a process: loads a SentencePiece tokenizer.json, encodes pickled documents with encode_batch,
parallel and serial, and prints a JSON object with the digest of each result (the digest of
batch_digest_child.py).

Usage: python sp_batch_digest_child.py TOKENIZER_JSON DOCUMENTS_PICKLE
"""

import json
import pickle
import sys

import vornalith_core as core
from batch_digest_child import digest_of


def main() -> None:
    tokenizer_file, documents_file = sys.argv[1:3]
    with open(documents_file, "rb") as f:
        documents = pickle.load(f)
    tok = core.SentencePieceTokenizer.from_hf(tokenizer_file)
    out = {
        "parallel": digest_of(tok.encode_batch(documents, parallel=True)),
        # The second call runs on the worker scratches (and their caches) the first one left.
        "parallel_again": digest_of(tok.encode_batch(documents, parallel=True)),
        "serial": digest_of(tok.encode_batch(documents, parallel=False)),
    }
    print(json.dumps(out))


if __name__ == "__main__":
    main()
