"""Helpers the Python tests share: the process's memory, work run in many threads at once,
deeply nested values, and whether the extension runs under the sanitizers. Imported by the tests as `helpers` (pytest puts this folder on the path)."""

import json
import os
import subprocess
import sys
import textwrap
import threading

import pytest

# Marks a test that reads the process's memory from /proc.
reads_proc = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")

# Set by `scripts/test --sanitize`, whose extension runs under AddressSanitizer: freed memory waits
# in its quarantine and every access is checked, so there the process's memory and speed say
# nothing about the extension's.
SANITIZED = os.environ.get("QIVRA_SANITIZED") == "1"
# Marks a test that measures memory or time, or is too slow under the sanitizers.
unsanitized = pytest.mark.skipif(SANITIZED, reason="measures what the sanitizers distort")


def current_rss():
    """The resident memory of this process in bytes (Linux only: see `reads_proc`)."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def peak_and_outcome(code):
    """Runs `code` in a fresh interpreter, where it sets `outcome` to something JSON can hold, and
    returns the process's peak resident memory in bytes at its end (VmHWM: ru_maxrss would count the
    memory of this process, which the child began as a copy of) and that outcome (Linux only: see
    `reads_proc`)."""
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code) + textwrap.dedent("""
        import json as _json
        _peak = next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmHWM:"))
        print(_json.dumps([_peak * 1024, outcome]))
    """)], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    peak, outcome = json.loads(done.stdout.splitlines()[-1])
    return peak, outcome


def run_threads(count, work, *, together=False):
    """Runs work(0) ... work(count - 1), each in its own thread, and waits for all of them. With
    `together`, they start their work at the same moment. The first exception any of them raised
    is raised here, so a failing thread fails the test."""
    barrier = threading.Barrier(count) if together else None
    errors = []

    def run(index):
        try:
            if barrier:
                barrier.wait()
            work(index)
        except BaseException as e:  # noqa: BLE001 - raised again by the calling thread
            errors.append(e)

    threads = [threading.Thread(target=run, args=(t,)) for t in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]


def nested_lists(levels):
    """A list nested `levels` deep, the innermost empty."""
    value = []
    for _ in range(levels - 1):
        value = [value]
    return value


def nested_arrays(depth, leaf="1"):
    """JSON text of `leaf` inside `depth` arrays."""
    return "[" * depth + leaf + "]" * depth
