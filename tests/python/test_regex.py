"""Regular expressions as Python sees them: match objects with int positions and no "next", their
JSON text from evaluate_json, the error of a refused pattern, and searches stopped by `timeout`."""

import time

import pytest

from qivra import Expression, QivraError

# Generous: what the tests catch is a search that runs to its end (minutes) instead of stopping.
SLACK = 1.0


def test_match_object_has_int_positions_and_no_next():
    got = Expression('/b/("abc")').evaluate()
    assert got == {"match": "b", "start": 1, "end": 2, "groups": []}
    assert list(got) == ["match", "start", "end", "groups"]
    assert type(got["start"]) is int and type(got["end"]) is int


def test_groups_and_utf16_positions_of_a_bound_subject():
    got = Expression("/(a)|(b)/($s, 2)").evaluate(bindings={"s": "😀ab"})
    assert got == {"match": "a", "start": 2, "end": 3, "groups": ["a", None]}


def test_evaluate_json_writes_the_match_without_next():
    assert Expression('/b/("abc")').evaluate_json() == '{"match":"b","start":1,"end":2,"groups":[]}'
    assert Expression('/b/("abc").next').evaluate_json() is None


def test_refused_pattern():
    with pytest.raises(QivraError) as info:
        Expression('/a**/("a")').evaluate()
    e = info.value
    assert (e.code, e.value, e.position, e.start, e.end) == ("S0302", "a**", 5, 0, 5)


@pytest.mark.parametrize("pattern", ["/(a*)*b/", "/(?!(?:a*)*b)/"])
def test_timeout_stops_a_runaway_search(pattern):
    # CPU time: up to the limit (a wall-clock reading) the search takes at most the limit's seconds of
    # it however busy the machine is, and what it does after the limit counts in full.
    began = time.process_time()
    with pytest.raises(QivraError) as info:
        Expression(pattern + "($s)").evaluate(bindings={"s": "a" * 30}, timeout=0.05)
    assert info.value.code == "D1012"
    assert info.value.value == 50
    assert time.process_time() - began < 0.05 + SLACK


def test_backtrack_cap_with_a_timeout():
    with pytest.raises(QivraError) as info:
        Expression('/(?:a|){1000000000}/("")').evaluate(timeout=60)
    assert info.value.code == "U1001"
    assert str(info.value) == "A regular expression search would exceed the backtracking limit of 268435456 bytes"


def test_evaluate_json_search_obeys_timeout():
    began = time.process_time()
    with pytest.raises(QivraError) as info:
        Expression("/(a*)*b/($s)").evaluate_json(bindings={"s": "a" * 30}, timeout=0.05)
    assert info.value.code == "D1012"
    assert time.process_time() - began < 0.05 + SLACK
