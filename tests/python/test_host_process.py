"""The module is a guest in its host process: it installs no process-wide handler, keeps its thread
pool within bounds whatever the environment says, survives fork and SIGINT, lets the process exit
while a daemon thread is inside a call, and refuses to load in an interpreter started after one that
loaded it has finalized."""

import ctypes
import os
import shlex
import signal
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest

import vornalith_core as core


def run_python(code, env=None, timeout=300, **kwargs):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True,
        timeout=timeout, **kwargs,
    )


def test_no_process_wide_allocation_failure_handler():
    # A handler would make every failed operator new of any other extension end the process.
    libstdcxx = ctypes.CDLL("libstdc++.so.6")
    get_new_handler = libstdcxx._ZSt15get_new_handlerv  # std::get_new_handler()
    get_new_handler.restype = ctypes.c_void_p
    assert core.BPETokenizer._processor_paths()  # the module is imported and has run
    assert get_new_handler() is None


@pytest.mark.parametrize("threads", ["100000", "99999999999999999999", "0", "-3", "2x", ""])
def test_thread_counts_beyond_the_cap_fall_back_to_the_processor_count(r50k_path, threads):
    run = run_python(
        f"""
        import vornalith_core as core
        tok = core.BPETokenizer.from_tiktoken({str(r50k_path)!r})
        docs = ["Hello world. " * 100_000] * 4  # several chunks: the pool starts
        rows = tok.encode_batch_list(docs)
        assert rows == tok.encode_batch_list(docs, parallel=False)
        print("ok")
        """,
        env=dict(os.environ, VORNALITH_NUM_THREADS=threads),
    )
    assert run.returncode == 0 and run.stdout == "ok\n", run.stderr


def test_fork_after_parallel_work(r50k_path):
    # The child inherits the tokenizer and its worker forks but not the pool's threads: it encodes
    # on the calling thread here, as multiprocessing workers are told to (and on a pool of its own
    # in the next test).
    run = run_python(
        f"""
        import os
        import vornalith_core as core
        tok = core.BPETokenizer.from_tiktoken({str(r50k_path)!r})
        docs = ["It's a fork test. " * 80_000, "short", ""]
        want = tok.encode_batch_list(docs)  # parallel: the pool and the worker forks exist
        pid = os.fork()
        if pid == 0:
            ok = (tok.encode_batch_list(docs, parallel=False) == want
                  and [tok.encode(d).tolist() for d in docs] == want
                  and tok.decode(want[0]) == docs[0].encode())
            os._exit(0 if ok else 1)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status))
        """
    )
    assert run.returncode == 0 and run.stdout == "0\n", run.stderr


def test_sigint_during_a_batch(r50k_path):
    # The interrupt is raised once the call is back in Python; the object stays usable.
    child = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(
            f"""
            import signal, sys, time
            import vornalith_core as core
            # A runner started in the background hands its children SIGINT ignored, and Python
            # then leaves it so: put the interpreter's own handler back.
            signal.signal(signal.SIGINT, signal.default_int_handler)
            tok = core.BPETokenizer.from_tiktoken({str(r50k_path)!r})
            docs = ["Interrupt me, if you can. " * 40_000] * 64
            want = tok.encode_batch_list(docs[:2], parallel=False)
            try:
                print("started", flush=True)
                tok.encode_batch_list(docs)
                time.sleep(60)  # the interrupt lands here at the latest
            except KeyboardInterrupt:
                print("interrupted", flush=True)
            assert tok.encode_batch_list(docs[:2]) == want
            assert tok.encode(docs[0]).tolist() == want[0]
            print("usable")
            """
        )],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    try:
        assert child.stdout.readline() == "started\n"
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)
    finally:
        child.kill()
    assert child.returncode == 0, err
    assert out == "interrupted\nusable\n"


HOST_TOKENIZERS = {
    "bpe": "core.BPETokenizer.from_tiktoken({r50k!r})",
    "sentencepiece": "core.SentencePieceTokenizer.from_hf({llama2!r})",
}


def tokenizer_source(kind, data_files):
    return HOST_TOKENIZERS[kind].format(
        r50k=str(data_files.path("tiktoken/r50k_base.tiktoken")),
        llama2=str(data_files.path("hf/llama2_7b_chat_tokenizer.json")),
    )


# The calls that release the interpreter lock, the batch and file methods on both tokenizer
# classes: (name, the call on a tokenizer `tok` with documents `docs` and a text file `path`).
BATCH_CALLS = [
    ("encode_batch", "tok.encode_batch(docs)"),
    ("encode_batch_list", "tok.encode_batch_list(docs)"),
    ("compat", "tok._encode_batch_list_compat(docs, core._WrapTruncate())"),
    ("encode_batch_padded", "tok.encode_batch_padded(docs, core.PadTruncate(0))"),
    ("encode_files", "tok.encode_files(path)"),
]
LOCK_RELEASING_CALLS = [
    (f"{name}-{kind}", kind, call) for kind in HOST_TOKENIZERS for name, call in BATCH_CALLS
] + [("present", "bpe", "matcher.present(text)")]


@pytest.mark.parametrize("kind,call", [c[1:] for c in LOCK_RELEASING_CALLS],
                         ids=[c[0] for c in LOCK_RELEASING_CALLS])
def test_exit_while_a_daemon_thread_is_inside_a_call(data_files, tmp_path, kind, call):
    # At exit the interpreter ends a daemon thread that wants its lock back by unwinding the
    # thread's stack: that must neither abort the process nor change its exit status.
    path = tmp_path / "doc.txt"
    path.write_text("hello world " * 20_000)
    run = run_python(
        f"""
        import sys, threading, time
        import vornalith_core as core
        tok = {tokenizer_source(kind, data_files)}
        docs = ["hello world " * 2000] * 50
        path = {str(path)!r}
        matcher = core._SubstringMatcher(["<|endoftext|>", "absent"])
        text = "hello world " * 500_000
        def loop():
            while True:
                {call}
        threading.Thread(target=loop, daemon=True).start()
        time.sleep(0.5)
        sys.exit(3)
        """,
        env=dict(os.environ, VORNALITH_NUM_THREADS="4"),
    )
    assert run.returncode == 3, run.stderr
    assert "terminate" not in run.stderr


@pytest.mark.parametrize("kind", HOST_TOKENIZERS)
def test_fork_while_another_thread_runs_a_batch(data_files, tmp_path, kind):
    # Children forked while a batch runs on the pool: in each, the object and the pool work as in
    # a fresh process (no hang, no borrow left over from the parent's thread, the same ids), for
    # batch, single-text, file and counting calls; the parent goes on unaffected.
    path = tmp_path / "docs.txt"
    path.write_text("\n\n".join(f"Document {i} of the file. " * 100 for i in range(200)))
    run = run_python(
        f"""
        import os, signal, threading
        import awkward
        import vornalith_core as core
        tok = {tokenizer_source(kind, data_files)}
        docs = [f"Hello world, this is document {{i}}. " * 200 for i in range(400)]
        source = core.TextFileSource([{str(path)!r}], separator=b"\\n\\n")
        def results():
            return (tok.encode_batch_list(docs), [tok.encode(d).tolist() for d in docs[:20]],
                    awkward.to_list(tok.encode_files(source)),
                    sorted(core.pretokenized_counts(docs[0].encode() * 1000)))
        want = results()
        started = threading.Event()
        def loop():
            while True:
                tok.encode_batch(docs * 4)
                started.set()
        threading.Thread(target=loop, daemon=True).start()
        started.wait()
        statuses = []
        for _ in range(4):
            pid = os.fork()
            if pid == 0:
                signal.alarm(60)  # a hang ends the child with SIGALRM
                os._exit(0 if results() == want else 1)
            statuses.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
        assert tok.encode_batch_list(docs) == want[0]  # the parent's batch still runs alongside
        print(statuses)
        """,
        env=dict(os.environ, VORNALITH_NUM_THREADS="4"),
    )
    assert run.returncode == 0, run.stderr
    assert run.stdout == "[0, 0, 0, 0]\n"


# Keeps the first import of an awkward submodule busy in Python code for a while (sleeping in
# steps of `step` seconds, or spinning when it is 0), so that the interpreter can end or fork a
# thread while the import runs.
SLOW_AWKWARD_IMPORT = """
import sys, time
class SlowAwkwardImport:
    busy = False
    def find_spec(self, name, path=None, target=None):
        if name.startswith("awkward.") and not SlowAwkwardImport.busy:
            SlowAwkwardImport.busy = True
            start = time.monotonic()
            while time.monotonic() - start < 2.5:
                if {step}:
                    time.sleep({step})
        return None
sys.meta_path.insert(0, SlowAwkwardImport())
"""

# An iterable whose iterator, when dropped, runs Python code for a while.
SLOW_FINALIZER = """
import time
class SlowlyDroppedDocuments:
    def __init__(self):
        self.left = 3
    def __iter__(self):
        return self
    def __next__(self):
        self.left -= 1
        if self.left < 0:
            raise StopIteration
        return "hello"
    def __del__(self):
        start = time.monotonic()
        while time.monotonic() - start < 2.5:
            pass
class Documents:
    def __len__(self):
        return 3
    def __getitem__(self, i):
        raise IndexError(i)
    def __iter__(self):
        return SlowlyDroppedDocuments()
"""

# Calls during which a daemon thread runs Python code that the call started: (name, set-up, call).
PYTHON_INSIDE_CALLS = [
    ("first-encode_batch", SLOW_AWKWARD_IMPORT.format(step=0), "tok.encode_batch(docs)"),
    ("first-encode_files", SLOW_AWKWARD_IMPORT.format(step=0), "tok.encode_files(path)"),
    ("iterator-finalizer", SLOW_FINALIZER, "tok.encode_batch_list(Documents())"),
]


@pytest.mark.parametrize("kind", HOST_TOKENIZERS)
@pytest.mark.parametrize("setup,call", [c[1:] for c in PYTHON_INSIDE_CALLS],
                         ids=[c[0] for c in PYTHON_INSIDE_CALLS])
def test_exit_while_a_daemon_thread_runs_python_code_a_call_started(data_files, tmp_path, kind,
                                                                     setup, call):
    # The interpreter exits while a daemon thread is inside a call, in Python code the call runs:
    # the first import of awkward (which the first batch makes while its work runs on a helper
    # thread), or an object's finalizer run as the call drops it. The thread is ended there; the
    # process must exit with its own status, without aborting.
    path = tmp_path / "doc.txt"
    path.write_text("hello world " * 2000)
    run = run_python(
        textwrap.dedent(f"""
            import sys, threading, time
            import vornalith_core as core
            tok = {tokenizer_source(kind, data_files)}
            docs = ["hello world " * 50] * 2000
            path = {str(path)!r}
            """)
        + setup
        + textwrap.dedent(f"""
            threading.Thread(target=lambda: {call}, daemon=True).start()
            time.sleep(0.5)
            sys.exit(3)
            """)
    )
    assert run.returncode == 3, run.stderr
    assert "terminate" not in run.stderr and "pure virtual" not in run.stderr


# A slow last step of exit(), registered before the module is imported: exit() runs its steps in
# the reverse order of registration, so this one runs after the destructors of the libraries'
# static objects (simdjson's choice of kernel among them), and any work of ours still going on has
# half a second to touch what they destroyed.
SLOW_END_OF_EXIT = """
import ctypes
libc = ctypes.CDLL(None)
libc.__cxa_atexit(ctypes.cast(libc.usleep, ctypes.c_void_p), ctypes.c_void_p(500_000), None)
"""

# How the main thread ends the process: (the script's last line, its exit status, what it prints).
ENDINGS = {
    "sys.exit": ("sys.exit(3)", 3, ""),
    "end-of-script": ("pass", 0, ""),
    "unhandled-exception": ("raise KeyError('the end')", 1, "KeyError: 'the end'\n"),
    "os._exit": ("os._exit(3)", 3, ""),  # runs no destructor: nothing to wait for
}

# File calls whose work goes through simdjson (UTF-8 validation, JSON Lines parsing) on the pool,
# or on the calling thread when serial, and how the process ends meanwhile:
# (name, tokenizer kind, file, parallel, ending).
FILE_WORK_AT_EXIT = [
    ("sentencepiece-text", "sentencepiece", "doc.txt", True, "sys.exit"),
    ("sentencepiece-jsonl", "sentencepiece", "docs.jsonl", True, "sys.exit"),
    ("bpe-jsonl", "bpe", "docs.jsonl", True, "sys.exit"),
    ("bpe-jsonl-zst", "bpe", "docs.jsonl.zst", True, "sys.exit"),
    ("sentencepiece-jsonl-serial", "sentencepiece", "docs.jsonl", False, "sys.exit"),
    ("bpe-jsonl-serial", "bpe", "docs.jsonl", False, "sys.exit"),
] + [(f"sentencepiece-text-{ending}", "sentencepiece", "doc.txt", True, ending)
     for ending in ["end-of-script", "unhandled-exception", "os._exit"]]


@pytest.fixture(scope="module")
def work_files(tmp_path_factory):
    import json

    import zstandard

    root = tmp_path_factory.mktemp("work")
    (root / "doc.txt").write_text("hello world " * 100_000)
    lines = "".join(json.dumps({"text": f"hello world {i}", "id": i}) + "\n"
                    for i in range(20_000))
    (root / "docs.jsonl").write_text(lines)
    (root / "docs.jsonl.zst").write_bytes(zstandard.ZstdCompressor().compress(lines.encode()))
    return root


# Starts two daemon threads' file calls on a tokenizer `tok` and comes back halfway through their
# work, as timed beforehand on the same files: long enough that what the script does next (ending
# the process or the interpreter) meets the work going on.
DAEMON_FILE_CALLS_HALFWAY = """
import threading, time
paths = [{path!r}] * 4
while True:
    start = time.monotonic()
    tok.encode_files(paths, parallel={parallel})
    took = time.monotonic() - start
    if took >= 0.4:
        break
    paths *= 2
for _ in range(2):
    threading.Thread(target=lambda: tok.encode_files(paths, parallel={parallel}),
                     daemon=True).start()
time.sleep(took / 2)
"""


@pytest.mark.parametrize("kind,name,parallel,ending", [c[1:] for c in FILE_WORK_AT_EXIT],
                         ids=[c[0] for c in FILE_WORK_AT_EXIT])
def test_exit_while_daemon_threads_file_calls_work(data_files, work_files, kind, name, parallel,
                                                   ending):
    # The process ends while two daemon threads' file calls are halfway through their work (timed
    # beforehand on the same files): no thread may go on past the start of exit(), which destroys
    # the static objects that the work uses. The end waits for the pieces under way only, and a
    # call waiting behind the other for the object's serial state does not hold it up.
    last_line, status, printed = ENDINGS[ending]
    run = run_python(
        SLOW_END_OF_EXIT
        + textwrap.dedent(f"""
            import os, sys
            import vornalith_core as core
            tok = {tokenizer_source(kind, data_files)}
            """)
        + DAEMON_FILE_CALLS_HALFWAY.format(path=str(work_files / name), parallel=parallel)
        + last_line,
        env=dict(os.environ, VORNALITH_NUM_THREADS="4"),
        timeout=120,
    )
    assert run.returncode == status, run.stderr
    if printed:  # the traceback, and nothing after it
        assert run.stderr.startswith("Traceback") and run.stderr.endswith(printed), run.stderr
        assert "pure virtual" not in run.stderr and "terminate" not in run.stderr
    else:
        assert run.stderr == ""


@pytest.mark.parametrize("writer", [False, True], ids=["no-writer", "silent-writer"])
@pytest.mark.parametrize("parallel", [True, False], ids=["parallel", "serial"])
def test_exit_while_daemon_threads_wait_on_a_pipe(data_files, tmp_path, parallel, writer):
    # A call opening a FIFO without a writer, or reading one whose writer says nothing, waits for
    # good: the process's end must not wait for it.
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    run = run_python(
        f"""
        import os, sys, threading, time
        import vornalith_core as core
        tok = {tokenizer_source("bpe", data_files)}
        if {writer}:
            held = os.open({str(fifo)!r}, os.O_RDWR)  # a writer that never writes
        threading.Thread(
            target=lambda: tok.encode_files([{str(fifo)!r}] * 2, parallel={parallel}),
            daemon=True).start()
        time.sleep(0.5)
        sys.exit(3)
        """,
        timeout=60,
    )
    assert run.returncode == 3, run.stderr


def test_fork_while_another_thread_imports_awkward(data_files):
    # A child forked while another thread's first batch imports awkward has awkward half imported,
    # by a thread it does not have: calls that only look for awkward must not wait for it.
    run = run_python(
        textwrap.dedent(f"""
            import os, signal, threading, time
            import vornalith_core as core
            bpe = {tokenizer_source("bpe", data_files)}
            sp = {tokenizer_source("sentencepiece", data_files)}
            docs = ["hello world " * 50] * 2000
            want = [(tok.encode_batch_list(docs[:3]), tok.encode("hi").tolist())
                    for tok in (bpe, sp)]
            """)
        + SLOW_AWKWARD_IMPORT.format(step=0.1)
        + textwrap.dedent("""
            threading.Thread(target=lambda: bpe.encode_batch(docs), daemon=True).start()
            time.sleep(0.5)
            pid = os.fork()
            if pid == 0:
                signal.alarm(20)  # a hang ends the child with SIGALRM
                got = [(tok.encode_batch_list(docs)[:3], tok.encode("hi").tolist())
                       for tok in (bpe, sp)]
                os._exit(0 if got == want else 1)
            print(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
            """)
    )
    assert run.returncode == 0, run.stderr
    assert run.stdout == "0\n"


def test_a_descendant_given_a_dead_ancestors_process_id(data_files):
    # Process ids are reused: a process given the id of an ancestor that has exited must not take
    # the state that ancestor kept (its pool, whose threads are gone) for its own. Made to happen
    # in a new pid namespace: the script runs as its init, so it can choose the next id.
    probe = subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", "true"],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip(f"no new pid namespace here (needs root): {probe.stderr.strip()}")
    script = textwrap.dedent(
        f"""
        import os, signal
        import vornalith_core as core
        tok = {tokenizer_source("bpe", data_files)}
        docs = [f"Document {{i}}: hello world. " * 50 for i in range(2000)]
        want = tok.encode_batch_list(docs, parallel=False)
        reaped_r, reaped_w = os.pipe()
        result_r, result_w = os.pipe()
        p = os.fork()
        if p == 0:  # P: its parallel batch makes its pool; it exits leaving a child C behind
            tok.encode_batch_list(docs)
            parent = os.getpid()
            if os.fork() == 0:  # C: once P is reaped, forks G, which is given P's id
                os.read(reaped_r, 1)
                with open("/proc/sys/kernel/ns_last_pid", "w") as f:
                    f.write(str(parent - 1))
                g = os.fork()
                if g == 0:
                    signal.alarm(20)  # a hang ends G with SIGALRM
                    if os.getpid() != parent:
                        os._exit(2)
                    os._exit(0 if tok.encode_batch_list(docs) == want else 1)
                status = os.waitstatus_to_exitcode(os.waitpid(g, 0)[1])
                os.write(result_w, str(status).encode())
                os._exit(0)
            os._exit(0)
        os.waitpid(p, 0)
        os.write(reaped_w, b"x")
        print(os.read(result_r, 32).decode())
        """
    )
    run = subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", sys.executable, "-c", script],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    assert run.stdout == "0\n"


@pytest.fixture(scope="module")
def interpreter_rounds(tmp_path_factory):
    """The embedding host of hosts/interpreter_rounds.c, built against the Python running the
    tests: a function running each script in an interpreter of its own, one after another in one
    process."""
    source = Path(__file__).parent / "hosts" / "interpreter_rounds.c"
    binary = tmp_path_factory.mktemp("host") / "interpreter_rounds"
    config = sysconfig.get_config_var
    libdirs = [d for d in (config("LIBDIR"), config("LIBPL")) if d]
    build = subprocess.run(
        [*shlex.split(config("CC")), str(source), "-o", str(binary),
         f"-I{sysconfig.get_paths()['include']}",
         *(f"-L{d}" for d in libdirs), *(f"-Wl,-rpath,{d}" for d in libdirs),
         f"-lpython{config('LDVERSION')}",
         *shlex.split(config("LIBS") or ""), *shlex.split(config("SYSLIBS") or ""),
         *shlex.split(config("LINKFORSHARED") or "")],
        capture_output=True, text=True,
    )
    assert build.returncode == 0, build.stderr

    def run(*scripts, timeout=60):  # a hang fails the test instead of stopping the run
        return subprocess.run([str(binary), sys.executable, *map(textwrap.dedent, scripts)],
                              capture_output=True, text=True, timeout=timeout,
                              env=dict(os.environ, VORNALITH_NUM_THREADS="4"))
    return run


# The second interpreter's use of the module, with a call should its import succeed.
TRY_IMPORT = """
try:
    import vornalith_core as core
except ImportError as error:
    print("ImportError:", error)
else:
    print({tokenizer}.encode_batch_list(["hello world", "x"]))
"""

# What the first interpreter does with the module `core` and a tokenizer `tok` before it
# finalizes: (name, script, parallel, printed).
FIRST_INTERPRETER_USES = [
    ("batch", 'print(tok.encode_batch_list(["hello world", "x"]))\n', None,
     "[[31373, 995], [87]]\n"),
    ("daemon-file-calls-parallel", DAEMON_FILE_CALLS_HALFWAY, True, ""),
    ("daemon-file-calls-serial", DAEMON_FILE_CALLS_HALFWAY, False, ""),
]


@pytest.mark.parametrize("first,parallel,printed", [c[1:] for c in FIRST_INTERPRETER_USES],
                         ids=[c[0] for c in FIRST_INTERPRETER_USES])
def test_an_interpreter_after_one_that_loaded_the_module_cannot_import_it(
        data_files, work_files, interpreter_rounds, first, parallel, printed):
    # The end that began as the first interpreter finalized stays begun, and NumPy loads only once
    # per process: the second interpreter's import fails at once, saying so, instead of hanging in
    # its first call. Threads of the first interpreter's calls stay stopped meanwhile.
    tokenizer = tokenizer_source("bpe", data_files)
    run = interpreter_rounds(
        f"import vornalith_core as core\ntok = {tokenizer}\n"
        + first.format(path=str(work_files / "docs.jsonl"), parallel=parallel),
        # the failed import leaves nothing behind to find the second time
        TRY_IMPORT.format(tokenizer=tokenizer) * 2,
    )
    assert run.returncode == 0, run.stderr
    refusal = ("ImportError: vornalith_core cannot be imported again in this process: an earlier "
               "Python interpreter of the process loaded it and has finalized, which stopped the "
               "module's native work for good; start a new process to use it\n")
    assert run.stdout == printed + refusal * 2
    assert run.stderr == ""


def test_a_module_loaded_only_by_a_later_interpreter_works(data_files, interpreter_rounds):
    # Only an interpreter that loaded the module ends it: after one that did not (nor NumPy), the
    # module loads and encodes as in a fresh process.
    docs = '[f"Hello world, document {i} of a batch in a second interpreter. " * 200 ' \
        'for i in range(100)] + ["x", ""]'
    run = interpreter_rounds(
        "print('without the module')",
        f"""
        import vornalith_core as core
        tok = {tokenizer_source("bpe", data_files)}
        docs = {docs}
        print(tok.encode_batch_list(docs) == [tok.encode(d).tolist() for d in docs])
        print(tok.encode_batch_list(docs))
        """,
    )
    assert run.returncode == 0, run.stderr
    want = core.BPETokenizer.from_tiktoken(
        str(data_files.path("tiktoken/r50k_base.tiktoken"))).encode_batch_list(eval(docs))
    assert run.stdout == f"without the module\nTrue\n{want}\n"
