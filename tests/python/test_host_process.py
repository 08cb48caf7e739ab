"""The module is a guest in its host process: it installs no process-wide handler, keeps its thread
pool within bounds whatever the environment says, and survives fork and SIGINT."""

import ctypes
import os
import signal
import subprocess
import sys
import textwrap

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
    # on the calling thread, as multiprocessing workers are told to.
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
