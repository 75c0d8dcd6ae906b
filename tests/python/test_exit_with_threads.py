"""The interpreter exits while daemon threads evaluate: every road that lets go of the interpreter
(evaluate_json, evaluate_document, Document.from_json), with and without a Python function called
from the evaluation, and evaluate with one (whose Python code lets go of the interpreter as it
runs). A thread that the exiting interpreter would end waits instead; the process exits with
status 0 and reports nothing. Each road runs in several processes at once, as the fault showed
in most runs but not in every one."""

import os
import subprocess
import sys
import textwrap

import pytest

CHILD = """
import json, random, sys, threading, time
from qivra import Document, Expression

road, host = sys.argv[1], sys.argv[2] == "host"
sys.setswitchinterval(1e-5)  # threads change hands often: some are always taking the lock back
text = json.dumps(list(range(20000)))
document = Document.from_json(text)
if host:
    expression = Expression("$sum($map(" + ("[1..20000]" if road == "evaluate" else "$") + ", $f))")
    bindings = {"f": lambda v: v + 1}
else:
    expression = Expression("$sum($)")
    bindings = None
calls = {
    "evaluate_json": lambda: expression.evaluate_json(text, bindings),
    "evaluate_document": lambda: expression.evaluate_document(document, bindings),
    "from_json": lambda: Document.from_json(text),
    "evaluate": lambda: expression.evaluate(None, bindings),
}
call = calls[road]

def loop():
    while True:
        call()

for _ in range(8):
    threading.Thread(target=loop, daemon=True).start()
time.sleep(random.uniform(0.05, 0.3))
"""

ROADS = [
    ("evaluate_json", "plain"),
    ("evaluate_document", "plain"),
    ("from_json", "plain"),
    ("evaluate_json", "host"),
    ("evaluate_document", "host"),
    ("evaluate", "host"),
]

RUNS = 10


# What a thread that never runs again holds is no leak: the leak check at exit would report it.
ENV = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")


@pytest.mark.parametrize("road, host", ROADS)
def test_exit_with_daemon_threads_evaluating(road, host):
    children = [
        subprocess.Popen([sys.executable, "-c", textwrap.dedent(CHILD), road, host], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, env=ENV)
        for _ in range(RUNS)
    ]
    outcomes = []
    for child in children:
        try:
            _, err = child.communicate(timeout=120)
        finally:
            child.kill()
        outcomes.append((child.returncode, err))
    failed = [(code, err) for code, err in outcomes if code != 0 or "terminate" in err or "Fatal" in err]
    assert not failed, f"{len(failed)} of {RUNS} runs: {failed[0]}"
