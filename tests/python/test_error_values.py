"""The offending value of an error and the message that quotes it, on every road: `e.value` is the
whole value (its JSON within 256 MiB), strings whole; the message quotes at most 4096 bytes of
each placeholder, cut at a character boundary and followed by "…", and never says "undefined" of
a value that exists; $error and $assert make the caller's text the message, whole. The audited
evaluation reports the same in its error, its record and its explanation. A huge value in an
error still ends at the time limit."""

import json

import pytest

import qivra
from helpers import SANITIZED
from test_limits_hold import LATE, late_by

MARK = "\u2026"
QUOTE = 4096


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def quoted(text):
    """What a message puts in for a placeholder whose whole text is `text`."""
    data = text.encode()
    if len(data) <= QUOTE:
        return text
    return data[:QUOTE].decode(errors="ignore") + MARK


def outcome(road, expression, input, bindings):
    """The code, message and value of the error an evaluation on `road` ends with."""
    e = qivra.Expression(expression)
    if road == "evaluate_with_audit":
        out = e.evaluate_with_audit(input, bindings, level="full")
        error = out["error"]
        assert error is not None, out["result"]
        # The record and the explanation say the same as the error dict.
        header = out["audit"]["header"]["error"]
        assert header == {"code": error["code"], "message": error["message"]}
        assert out["explanation"]["result"] == f"error {error['code']}: {error['message']}"
        assert f"error {error['code']}: {error['message']}" in out["explanation_text"]
        return error["code"], error["message"], error["value"]
    run = {
        "evaluate": lambda: e.evaluate(input, bindings),
        "evaluate_json": lambda: e.evaluate_json(json.dumps(input), bindings),
        "evaluate_document": lambda: e.evaluate_document(qivra.Document(input), bindings),
    }[road]
    with pytest.raises(qivra.QivraError) as info:
        run()
    return info.value.code, str(info.value), info.value.value


ROADS = ["evaluate", "evaluate_json", "evaluate_document", "evaluate_with_audit"]

NEGATED = [10] + [1] * 32767  # JSON text of 65,538 bytes
KEYS = ["abcdefgh"] * 10000
UPDATE = ["a" * 100] * 1000
# A list of validation errors, as a caller might pass it to $error: 7,903 characters.
REPORT = "; ".join(f"record {i}: field 'total' must be a number, not a string" for i in range(200))[:7903]
ACCENTS = "y" + "\u00e9" * 3000
FACES = "\U0001F600" * 1025

# expression, input, bindings, code, the message, the value
CASES = [
    ("-$a", None, {"a": NEGATED}, "D1002", "Cannot negate a non-numeric value: " + quoted(compact(NEGATED)), NEGATED),
    ("{$: 1}", KEYS, None, "T1003", "Key in object structure must evaluate to a string; got: " + quoted(compact(KEYS)),
     KEYS),
    ("$x ~> |$|$y|", None, {"x": {}, "y": UPDATE}, "T2011",
     "The insert/update clause of the transform expression must evaluate to an object: " + quoted(compact(UPDATE)),
     UPDATE),
    ("$error($m)", None, {"m": REPORT}, "D3137", REPORT, None),
    ("$assert(false, $m)", None, {"m": REPORT}, "D3141", REPORT, None),
    ("$number($s)", None, {"s": "x" * 5000}, "D3030",
     "Unable to cast value to a number: " + quoted('"' + "x" * 5000 + '"'), "x" * 5000),
    # The character across the bound is left out whole.
    ("$number($s)", None, {"s": ACCENTS}, "D3030",
     'Unable to cast value to a number: "y' + "\u00e9" * 2047 + MARK, ACCENTS),
    ("$number($s)", None, {"s": FACES}, "D3030",
     'Unable to cast value to a number: "' + "\U0001F600" * 1023 + MARK, FACES),
    # Of two placeholders, the long one is cut and the short one kept.
    ("$a < $b", None, {"a": 1, "b": "z" * 9000}, "T2009",
     "The values 1 and " + quoted(compact("z" * 9000)) + ' either side of operator "<" must be of the same data type',
     1),
    # Short values are quoted whole.
    ("-$a", None, {"a": {"k": [1, "x"]}}, "D1002", 'Cannot negate a non-numeric value: {"k":[1,"x"]}', {"k": [1, "x"]}),
]


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("expression, input, bindings, code, message, value", CASES,
                         ids=[f"{c[0]}-{c[3]}-{i}" for i, c in enumerate(CASES)])
def test_the_whole_value_and_a_bounded_message(road, expression, input, bindings, code, message, value):
    got_code, got_message, got_value = outcome(road, expression, input, bindings)
    assert (got_code, got_message) == (code, message)
    assert got_value == value
    assert "undefined" not in got_message


def test_a_value_too_large_to_keep_is_quoted():
    # Three strings of 100 MB: past the 256 MiB of a value detail, so `value` is None, while the
    # message shows how the value begins. Smaller under the sanitizers, where copies are slow.
    n = 20_000_000 if SANITIZED else 100_000_000
    expression = "-[" + ", ".join(["$s"] * (3 if not SANITIZED else 14)) + "]"
    start = "Cannot negate a non-numeric value: "
    for road in ["evaluate", "evaluate_with_audit"]:
        code, message, value = outcome(road, expression, None, {"s": "x" * n})
        assert code == "D1002" and value is None
        assert message == start + quoted('["' + "x" * QUOTE)


def test_a_long_error_text_is_whole_once_in_the_audit():
    # The evaluation's error keeps $error's text whole; each of the thousand nodes it passes through
    # quotes 4096 bytes of it, where repeating it whole made gigabytes.
    text = "e" * 1_000_000
    e = qivra.Expression("($f := function($n){$n > 0 ? 1 + $f($n - 1) : $error($m)}; $f(300))")
    out = e.evaluate_with_audit(None, {"m": text}, level="full")
    assert out["error"]["message"] == text
    assert out["audit"]["header"]["error"] == {"code": "D3137", "message": text}
    assert out["explanation"]["result"] == "error D3137: " + text
    assert out["audit"]["root"]["error"] == {"code": "D3137", "message": quoted(text)}
    assert out["audit"]["nodeCount"] > 1000
    assert len(out["explanation_text"]) < len(text) + 2000 * (QUOTE + 200)


BIG = 20_000_000 if SANITIZED else 100_000_000


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("what", ["string", "array"])
def test_a_huge_value_ends_at_the_limit(road, what):
    # A 100 MB string or an array of a million items as the value of an error: either the error,
    # with the whole value and a message that quotes 4096 bytes of it, or the time limit's error
    # (which an audit raises when the limit passes as its bindings are converted, before it starts).
    value = "x" * BIG if what == "string" else list(range(1_000_000))
    e = qivra.Expression("-$a")
    out = {}
    run = {
        "evaluate": lambda: e.evaluate(None, {"a": value}, timeout=0.2),
        "evaluate_json": lambda: e.evaluate_json(None, {"a": value}, timeout=0.2),
        "evaluate_document": lambda: e.evaluate_document(qivra.Document(None), {"a": value}, timeout=0.2),
        "evaluate_with_audit": lambda: out.update(r=e.evaluate_with_audit(None, {"a": value}, timeout=0.2)),
    }[road]
    late, raised = late_by(run, 0.2)
    assert late < LATE
    if road == "evaluate_with_audit" and raised is None:
        error = out["r"]["error"]
        code, message, got = error["code"], error["message"], error["value"]
    else:
        code, message, got = raised.code, str(raised), raised.value
    if code == "D1012":
        return
    assert code == "D1002"
    assert message == "Cannot negate a non-numeric value: " + quoted(compact(value[:QUOTE]))
    assert got == value
