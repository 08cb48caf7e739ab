"""What the check tools and the benchmarks share: where the test data is, reading its corpora
(compressed or not), cutting them into documents, and timing a call."""

import lzma
import os
import re
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]


def data_dir() -> Path:
    """VORNALITH_TEST_DATA, else ../shared/data beside the repository."""
    return Path(os.environ.get("VORNALITH_TEST_DATA") or REPO.parent / "shared" / "data")


def read_bytes(path) -> bytes:
    path = Path(path)
    return lzma.open(path).read() if path.suffix == ".xz" else path.read_bytes()


def read_text(path) -> str:
    return read_bytes(path).decode("utf-8")


def lines_and_whole(text):
    """Every line (with its line ending), then the whole text; for str or bytes."""
    return text.splitlines(keepends=True) + [text]


def paragraphs(text: str):
    """The text cut at blank lines (of either line-end convention)."""
    return [p for p in re.split(r"\r?\n[ \t]*\r?\n", text) if p]


def best_seconds(call, repeat: int) -> float:
    """The shortest of `repeat` runs of call()."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return best


def peak_resident_mib() -> float:
    """This process's peak resident memory in MiB. VmHWM starts afresh with the program, unlike
    ru_maxrss, which a child inherits from the parent that forked it."""
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    import resource

    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
