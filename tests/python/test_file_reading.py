"""Reading input files never ends the process: a file that shrinks while a call reads it fails the
call with OSError naming the file (or gives the whole result, when the read was done first), and
memory refused for a file's bytes is a MemoryError naming the file, after which the process goes
on. Those calls run in a child process, where a crash shows as a signal. A file whose reported size
says nothing of what it holds (procfs, sysfs, size 0) is read to its end, as Python reads it."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

import vornalith_core as core
from conftest import SP_FILES, assert_same, flat_and_counts

EOT = b"<|endoftext|>"
PARAGRAPH = b"The quick brown fox jumps over the lazy dog, and the dog sleeps on. " * 6

# ---- A file that shrinks while it is read -------------------------------------------------------

# Large enough that every call is still reading (or, before files were read into memory, still
# walking a mapping of) the file when the truncation lands.
SHRINKING_BYTES = 64 << 20

SHRINK_CHILD = """
import json, sys
import numpy as np
import vornalith_core as core

call, path, rank_file, documents = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
paragraph, eot = {paragraph!r}, {eot!r}
tok = core.BPETokenizer.from_tiktoken(rank_file)
expected_training = core.train_bpe((paragraph + eot) * 3, 300, [])
try:
    if call == "encode_files":
        rows = tok.encode_files(core.TextFileSource([path], separator=eot))
        if isinstance(rows, list):
            counts, flat = [len(r) for r in rows], np.concatenate(rows)
        else:
            import awkward as ak
            counts, flat = ak.to_numpy(ak.num(rows)), ak.to_numpy(ak.flatten(rows))
        complete = len(counts) == documents and np.array_equal(
            flat, np.tile(tok.encode(paragraph), documents))
    elif call == "train_bpe path":
        complete = core.train_bpe(path, 300, []) == expected_training
    else:
        source = core.TextFileSource([path], separator=eot)
        complete = core.train_bpe(source, 300, []) == expected_training
    print("OUTCOME", json.dumps({{"complete": bool(complete)}}))
except OSError as e:
    print("OUTCOME", json.dumps({{"error": [type(e).__name__, str(e)]}}))
""".format(paragraph=PARAGRAPH, eot=EOT)


def truncate_once_open(child, path, size):
    """Truncates `path` to `size` as soon as the child has it open or mapped (or has ended)."""
    target = os.path.realpath(path)
    proc = f"/proc/{child.pid}"
    while child.poll() is None:
        try:
            with open(f"{proc}/maps") as maps:
                if target in maps.read():
                    break
            if any(os.readlink(f"{proc}/fd/{fd}") == target for fd in os.listdir(f"{proc}/fd")):
                break
        except OSError:  # a descriptor closed while it was looked at
            pass
    os.truncate(path, size)


@pytest.mark.parametrize("call, message", [
    ("encode_files", "{path}: file shrank while it was read"),
    ("train_bpe path", 'Failed to read file "{path}": file shrank while it was read'),
    ("train_bpe source", "FileSource processing failed: {path}: file shrank while it was read"),
])
def test_a_file_that_shrinks_while_it_is_read(r50k_path, tmp_path, call, message):
    path = tmp_path / "shrinking.txt"
    documents = SHRINKING_BYTES // len(PARAGRAPH + EOT)
    path.write_bytes((PARAGRAPH + EOT) * documents)
    child = subprocess.Popen(
        [sys.executable, "-c", SHRINK_CHILD, call, str(path), str(r50k_path), str(documents)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    truncate_once_open(child, path, 4096)
    out, err = child.communicate(timeout=300)
    assert child.returncode == 0, err[-2000:]
    outcome = json.loads(out.rsplit("OUTCOME ", 1)[1])
    assert outcome in ({"complete": True}, {"error": ["OSError", message.format(path=path)]})


# ---- Memory refused for a file ----------------------------------------------------------------

MEMORY_CHILD = """
import resource, sys
import vornalith_core as core

rank_file, sp_file, small, inflating = sys.argv[1:5]
tok = core.BPETokenizer.from_tiktoken(rank_file)
sp = core.SentencePieceTokenizer.from_hf(sp_file)


def small_results():
    return [[list(map(int, row)) for row in t.encode_files(small)] for t in (tok, sp)] + [
        core.train_bpe(small, 300, [])]


want = small_results()
# Room for what the process holds now (the pool started above) and 1 GiB more.
with open("/proc/self/status") as status:
    size = next(int(line.split()[1]) << 10 for line in status if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (size + (1 << 30), resource.RLIM_INFINITY))
calls = {{
    "encode_files /dev/zero": lambda: tok.encode_files("/dev/zero"),
    "serial encode_files .zst": lambda: tok.encode_files(inflating, parallel=False),
    "SentencePiece encode_files /dev/zero": lambda: sp.encode_files("/dev/zero"),
    "train_bpe /dev/zero": lambda: core.train_bpe("/dev/zero", 300, []),
    "train_bpe .zst": lambda: core.train_bpe(inflating, 300, []),
    "train_bpe source": lambda: core.train_bpe(core.TextFileSource(["/dev/zero"]), 300, []),
    "train_bpe separated source": lambda: core.train_bpe(
        core.TextFileSource([inflating], {eot!r}), 300, []),
}}
for name, call in calls.items():
    try:
        call()
        print("OUTCOME", name, "returned")
    except MemoryError as e:
        print("OUTCOME", name, "MemoryError", e)
    # Nothing of the failed call stays behind.
    assert small_results() == want, name
""".format(eot=EOT)


def test_memory_refused_for_a_file_is_a_memory_error(r50k_path, data_files, tmp_path):
    zstandard = pytest.importorskip("zstandard")
    small = tmp_path / "small.txt"
    small.write_bytes(PARAGRAPH)
    # 2 GiB of zeros (no separator, no line feed) in a few KiB: frames of 256 MiB each.
    frame = zstandard.ZstdCompressor(level=1).compress(bytes(256 << 20))
    inflating = tmp_path / "zeros.txt.zst"
    inflating.write_bytes(frame * 8)
    sp_file = data_files.path("hf/llama2_7b_chat_tokenizer.json")
    run = subprocess.run(
        [sys.executable, "-c", MEMORY_CHILD, str(r50k_path), str(sp_file), str(small),
         str(inflating)],
        capture_output=True, text=True, timeout=600,
    )
    assert run.returncode == 0, run.stderr[-2000:]
    lines = [line[len("OUTCOME "):] for line in run.stdout.splitlines()
             if line.startswith("OUTCOME ")]
    prefixes = {
        "encode_files /dev/zero": "/dev/zero: ",
        "serial encode_files .zst": f"{inflating}: ",
        "SentencePiece encode_files /dev/zero": "/dev/zero: ",
        "train_bpe /dev/zero": 'Failed to read file "/dev/zero": ',
        "train_bpe .zst": f'Failed to read file "{inflating}": ',
        "train_bpe source": "FileSource processing failed: /dev/zero: ",
        "train_bpe separated source": f"FileSource processing failed: {inflating}: ",
    }
    assert len(lines) == len(prefixes), run.stdout
    for line, (name, prefix) in zip(lines, prefixes.items()):
        assert line.startswith(f"{name} MemoryError {prefix}memory allocation of "), line
        assert line.endswith(" bytes failed"), line


# ---- Files whose reported size is not their length ----------------------------------------------

# Regular files whose size the system reports as something other than their length, one of each
# way it can be wrong: procfs reports 0, sysfs a page (4096) whatever the file holds, and other
# file systems of such files (cgroup here) report 0 too. The first path of a list that exists and
# holds bytes serves; each holds text that does not change between two reads.
MISREPORTING_FILES = {
    "procfs": ["/proc/version"],
    "sysfs": ["/sys/devices/system/cpu/online", "/sys/kernel/mm/transparent_hugepage/enabled"],
    "size 0": ["/sys/fs/cgroup/cgroup.max.depth", "/sys/fs/cgroup/unified/cgroup.max.depth"],
}


def misreporting_file(kind: str) -> tuple:
    """The path of a file of the kind and its bytes as Python reads them; skips where none is."""
    for path in MISREPORTING_FILES[kind]:
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError:
            continue
        if data and os.stat(path).st_size != len(data):
            return path, data
    pytest.skip(f"no {kind} file that misreports its size here: {MISREPORTING_FILES[kind]}")


@pytest.mark.parametrize("call", ["BPETokenizer", "SentencePieceTokenizer", "train_bpe path",
                                  "train_bpe source"])
@pytest.mark.parametrize("kind", MISREPORTING_FILES)
def test_files_that_misreport_their_size_are_read_to_their_end(kind, call, tiny_tiktoken,
                                                               request):
    path, data = misreporting_file(kind)
    if call == "train_bpe path":
        assert core.train_bpe(path, 300, []) == core.train_bpe(data, 300, [])
    elif call == "train_bpe source":
        assert core.train_bpe(core.TextFileSource([path]), 300, []) == core.train_bpe(data, 300, [])
    else:
        if call == "BPETokenizer":
            tok = core.BPETokenizer.from_tiktoken(tiny_tiktoken)
        else:
            data_files = request.getfixturevalue("data_files")
            tok = core.SentencePieceTokenizer.from_hf(data_files.path(f"hf/{SP_FILES[0]}"))
        want = flat_and_counts(tok.encode_batch([data]))
        for parallel in (False, True):
            assert_same(flat_and_counts(tok.encode_files(path, parallel=parallel)), want)
