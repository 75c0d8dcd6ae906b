"""The interpreter exits while daemon threads evaluate: every road that lets go of the interpreter
(evaluate_json, evaluate_document of JSON text and of Python data, Document.from_json), with and
without a Python function called from the evaluation, and evaluate, evaluate_with_audit and a
Function's call with one (whose Python code lets go of the interpreter as it runs). A thread that
the exiting interpreter would end waits instead; the process exits with status 0 and reports
nothing, under the sanitizers too. Each road runs in several processes at once, as the fault showed
in most runs but not in every one.

The threads that let go of the interpreter go on evaluating while exit() ends the process, after
the interpreter has finalized: what they read then (the built-in table, constants, the allocator's
state) must not have been destroyed. A sanitizer report of such a read comes from one of those
threads, so each child holds exit() back for a moment after the process's statics are destroyed
(an exit handler registered before the extension is imported runs after theirs), which gives a
thread that reads one the time to report it.

A thread that takes the interpreter back inside a detached evaluation (for a Python function, or
for the result) after the interpreter has finished finalizing must not attach to what is gone. That
moment is rarely met, so further children of each road ask the module's test hook for it
(`_pause_before_attach`): such a thread pauses before it attaches and, when the interpreter began
to finalize meanwhile, waits until the process's exit handlers run. Their threads spend most of
their time in that pause, so some are in it whenever the main thread exits; every child holds its
exit for a moment after its exit handlers start, which gives those threads the time to attach."""

import os
import select
import subprocess
import sys
import textwrap
import time

import pytest

CHILD = """
import ctypes, json, random, sys, threading, time

# Run last at exit (after every handler registered later), after the interpreter has finalized:
# a moment's pause (usleep(ATTACH_TIME)), then a wait until the parent closes stdin.
libc = ctypes.CDLL(None)
libc.__cxa_atexit(ctypes.cast(libc.getchar, ctypes.c_void_p), None, None)
libc.__cxa_atexit(ctypes.cast(libc.usleep, ctypes.c_void_p), ctypes.c_void_p(int(sys.argv[3])), None)

from qivra import Document, Expression, _qivra

if float(sys.argv[4]) > 0:
    _qivra._pause_before_attach(float(sys.argv[4]))

road, host = sys.argv[1], sys.argv[2] == "host"
sys.setswitchinterval(1e-5)  # threads change hands often: some are always taking the lock back
items = list(range(20000))
text = json.dumps(items)
document = Document(items) if road == "evaluate_document_data" else Document.from_json(text)
if road == "function":
    expression = Expression("$g(function($v) { $v + 1 })")
    bindings = {"g": lambda f: sum(f(i) for i in range(200))}
elif host:
    # evaluate and evaluate_with_audit make their list: live input would be read with the lock held.
    made = road in ("evaluate", "evaluate_with_audit")
    expression = Expression("$sum($map(" + ("[1..20000]" if made else "$") + ", $f))")
    bindings = {"f": lambda v: v + 1}
else:
    expression = Expression("$sum($)")
    bindings = None
calls = {
    "evaluate_json": lambda: expression.evaluate_json(text, bindings),
    "evaluate_document": lambda: expression.evaluate_document(document, bindings),
    "evaluate_document_data": lambda: expression.evaluate_document(document, bindings),
    "from_json": lambda: Document.from_json(text),
    "evaluate": lambda: expression.evaluate(None, bindings),
    "evaluate_with_audit": lambda: expression.evaluate_with_audit(None, bindings, level="off"),
    "function": lambda: expression.evaluate_json(text, bindings),
}
call = calls[road]

def loop():
    while True:
        call()

for _ in range(8):
    threading.Thread(target=loop, daemon=True).start()
time.sleep(random.uniform(0.05, 0.3))
print("exiting", flush=True)
"""

ROADS = [
    ("evaluate_json", "plain"),
    ("evaluate_document", "plain"),
    ("evaluate_document_data", "plain"),
    ("from_json", "plain"),
    ("evaluate_json", "host"),
    ("evaluate_document", "host"),
    ("evaluate_document_data", "host"),
    ("evaluate", "host"),
    ("evaluate_with_audit", "host"),
    ("function", "host"),
]

RUNS = 10
# Further children whose threads pause before each attach inside a detached evaluation, and what
# the pause is (seconds): long beside the work between two attaches.
PAUSED_RUNS = 4
ATTACH_PAUSE = 0.02
# How long every child holds its exit once its exit handlers start (microseconds): a thread that
# waited for them attaches within a few milliseconds.
ATTACH_TIME = 200_000


# What a thread that never runs again holds is no leak: the leak check at exit would report it.
ENV = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
# How long exit() is held back after the statics are destroyed.
REPORT_TIME = 0.3
# What the sanitizers print (they report from whichever thread found the fault), and what the C++
# runtime and the interpreter print when they abort.
FAULTS = ("ERROR: AddressSanitizer", "runtime error", "terminate", "Fatal")


@pytest.mark.parametrize("road, host", ROADS)
def test_exit_with_daemon_threads_evaluating(road, host):
    paused = [False] * RUNS + [True] * PAUSED_RUNS
    children = [
        subprocess.Popen([sys.executable, "-c", textwrap.dedent(CHILD), road, host, str(ATTACH_TIME),
                          str(ATTACH_PAUSE if pause else 0)],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=ENV)
        for pause in paused
    ]
    outcomes = []
    try:
        # Every child is exiting (or has ended) once it has said so (or closed its output); one that
        # says nothing in time is let go on, and judged by what it ends with.
        deadline = time.monotonic() + 120
        for child in children:
            if select.select([child.stdout], [], [], max(0.0, deadline - time.monotonic()))[0]:
                child.stdout.readline()
        time.sleep(REPORT_TIME)
        for child in children:
            _, err = child.communicate(timeout=120)
            outcomes.append((child.returncode, err))
    finally:
        for child in children:
            child.kill()
    failed = [(pause, code, err) for pause, (code, err) in zip(paused, outcomes)
              if code != 0 or any(fault in err for fault in FAULTS)]
    assert not failed, (f"{sum(not f[0] for f in failed)} of {RUNS} runs, {sum(f[0] for f in failed)} of "
                        f"{PAUSED_RUNS} paused before attaching: {failed[0]}")
