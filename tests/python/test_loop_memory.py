"""The memory of an evaluation follows what its values hold at one time, not the work it does: a loop
whose live values stay few costs what those values cost, however long it runs. Each case runs in a
fresh interpreter at N and at 10 N steps (about a thousand values alive at once) and compares the
peak resident memory of the two (VmHWM: the child's own peak, allocations of the C++ core included)."""

import pytest

from helpers import peak_and_outcome, unsanitized

# Bodies run 1000 times for each of N / 1000 outer steps; `$o` is the outer step.
BODIES = {
    # A frame for every binding of an object: each one dies with its step.
    "focus bindings": "$count($$.l@$v.$v.a)",
    # A function bound in the scope it closes over: the scope and the function hold each other.
    "a function bound in its scope": "($f := function($a){ $a[0] }; $f([$]))",
    # A new text for $eval at every step.
    "a text to $eval at every step": '$eval($string($o * 1000 + $) & "+1")',
}

ROADS = {
    "live input": "e.evaluate(data)",
    "Document": "e.evaluate_document(qivra.Document(data))",
    "evaluate_json": "json.loads(e.evaluate_json(json.dumps(data)))",
    "audit off": "e.evaluate_with_audit(data, level='off')['result']",
    "audit decisions": "e.evaluate_with_audit(data, level='decisions')['result']",
    "audit full": "e.evaluate_with_audit(data, level='full')['result']",
}

# At level decisions the record grows of its own: a few bytes a step for the focus bindings, and a
# kept node an outer step (its "$o := $") where the body keeps none, until max_nodes is reached.
CASES = [(body, road) for body in BODIES for road in ROADS
         if not (body in ("focus bindings", "a text to $eval at every step") and road == "audit decisions")]

N = 50_000


def peak_and_result(body, road, steps):
    return peak_and_outcome(f"""
        import json, qivra
        e = qivra.Expression('$sum([1..{steps // 1000}].($o := $; $sum([1..1000].({BODIES[body]}))))')
        data = {{"l": [{{"a": 1}}, {{"a": 2}}]}}
        outcome = {ROADS[road]}
    """)


@unsanitized
@pytest.mark.parametrize("body, road", CASES)
def test_a_long_loop_costs_what_its_live_values_cost(body, road):
    (fewer, small), (more, large) = peak_and_result(body, road, N), peak_and_result(body, road, 10 * N)
    # With k = n / 1000 outer steps: 2 a step; 1 + ... + 1000 each outer step; o * 1000 + i + 1.
    expected = {
        "focus bindings": lambda n: 2 * n,
        "a function bound in its scope": lambda n: n // 1000 * 500500,
        "a text to $eval at every step": lambda n: 10**6 * (n // 1000) * (n // 1000 + 1) // 2 + n // 1000 * 501500,
    }[body]
    assert (small, large) == (expected(N), expected(10 * N))
    # Once these cost from 100 bytes (a function and its scope) to 1.7 KB (a compiled text) a step:
    # the 9 N steps more would need 45 MB at least. N values of 16 bytes: 0.8 MB.
    assert more - fewer < N * 16, f"{(more - fewer) / (9 * N):.1f} bytes a step"
