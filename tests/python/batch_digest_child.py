"""Run in a subprocess by the batch tests, because the thread pool's size is fixed at its first use
in a process: loads a tokenizer (a .tiktoken rank file as BPETokenizer, a SentencePiece
tokenizer.json as SentencePieceTokenizer), encodes pickled documents with encode_batch, parallel and
serial, and prints a JSON object with a digest of each result (flat ids, then row lengths). The
tests start it through `digests_in_child` and digest the expected result with the same `digest`.

Usage: python batch_digest_child.py TOKENIZER_FILE DOCUMENTS_PICKLE
"""

import hashlib
import json
import pickle
import subprocess
import sys
from pathlib import Path

import numpy as np


def digest(flat, counts) -> str:
    """A digest of a batch result given as its flat ids and its row lengths."""
    return hashlib.sha256(
        flat.astype(np.uint32).tobytes() + b"|" + counts.astype(np.int64).tobytes()
    ).hexdigest()


def digest_of(result) -> str:
    import awkward as ak

    return digest(ak.to_numpy(ak.flatten(result)), ak.to_numpy(ak.num(result)))


def digests_in_child(tokenizer_file, documents, tmp_path, env) -> dict:
    """The digests this script prints for `documents`, run with the environment `env`."""
    docs_file = Path(tmp_path) / "docs.pickle"
    docs_file.write_bytes(pickle.dumps(documents))
    run = subprocess.run([sys.executable, __file__, str(tokenizer_file), str(docs_file)], env=env,
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout)


def main() -> None:
    import vornalith_core as core

    tokenizer_file, documents_file = sys.argv[1:3]
    with open(documents_file, "rb") as f:
        documents = pickle.load(f)
    if tokenizer_file.endswith(".tiktoken"):
        tok = core.BPETokenizer.from_tiktoken(tokenizer_file)
    else:
        tok = core.SentencePieceTokenizer.from_hf(tokenizer_file)
    out = {
        "parallel": digest_of(tok.encode_batch(documents, parallel=True)),
        # A second parallel call runs on the worker scratches (and their caches) the first one
        # left behind.
        "parallel_again": digest_of(tok.encode_batch(documents, parallel=True)),
        "serial": digest_of(tok.encode_batch(documents, parallel=False)),
    }
    print(json.dumps(out))


if __name__ == "__main__":
    main()
