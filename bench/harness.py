"""What the benchmarks share: the thread counts of a --threads list, a measurement run in a
subprocess of its own (every library fixes its pool size when the pool is first used), the resident
memory of this process, the id count of an encode_batch result, and building a native benchmark
program."""

import json
import os
import subprocess
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tools"))
from corpus import peak_resident_mib  # noqa: E402,F401  (re-exported for the benchmarks)


def thread_counts(spec: str) -> list:
    """The thread counts of a list like "1,2,4,all" ("all": the processors this process may run
    on), in order, each once."""
    cpus = len(os.sched_getaffinity(0))
    counts = []
    for t in spec.split(","):
        n = cpus if t == "all" else int(t)
        if n not in counts:
            counts.append(n)
    return counts


def run_child(script: str, args: list, threads: int) -> dict:
    """Runs `script args...` in a subprocess with every library's pool sized `threads` and returns
    the JSON object of its last output line, or {"error": its last line of standard error}."""
    env = dict(os.environ, VORNALITH_NUM_THREADS=str(threads), RAYON_NUM_THREADS=str(threads),
               TOKENIZERS_PARALLELISM="true")
    run = subprocess.run([sys.executable, script, *map(str, args)], env=env,
                         capture_output=True, text=True)
    if run.returncode != 0:
        return {"error": (run.stderr.strip().splitlines() or ["failed"])[-1]}
    return json.loads(run.stdout.strip().splitlines()[-1])


def current_rss_mib() -> float:
    with open("/proc/self/statm") as f:
        pages = int(f.read().split()[1])
    return pages * os.sysconf("SC_PAGE_SIZE") / (1 << 20)


def id_count(result) -> int:
    """The number of ids in a result of vornalith's encode_batch: an awkward array, or a list of
    arrays when awkward is not installed."""
    return len(result.layout.content) if hasattr(result, "layout") else sum(map(len, result))


def build_native_bench(target: str) -> Path:
    """Builds the native benchmark program `target` (Release, in build/bench) and returns its path."""
    build = REPO / "build" / "bench"
    subprocess.run(["cmake", "-S", str(REPO), "-B", str(build), "-G", "Ninja",
                    "-DVORNALITH_BUILD_BENCH=ON", "-DVORNALITH_BUILD_MODULE=OFF",
                    "-DCMAKE_BUILD_TYPE=Release"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build), "--target", target], check=True,
                   stdout=subprocess.DEVNULL)
    return build / target
