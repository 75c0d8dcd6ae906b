"""Single operations over one long text: joining, copying, padding to a picture's width and the
value of an error. Each copies in pieces that look at the time limit, so it ends at the limit
however long its text; a result whose size is known first is refused by the string limit before
any of it is made; an error keeps a long text whole and its message quotes a bounded start of it."""

import subprocess
import sys
import textwrap
import time

import pytest

import qivra
from helpers import SANITIZED
from test_limits_hold import LATE

# The texts are in a document, so that nothing is converted inside a call. Smaller under the
# sanitizers, whose copies are many times slower.
N = 20_000_000 if SANITIZED else 100_000_000


TEXTS = {"s": "x" * N, "u": "\u00e9" * (N // 2), "p": "%" + "x" * (N // 10), "a": "a" * 100_000, "r": "r" * 100_000}


@pytest.fixture(scope="module")
def doc():
    d = qivra.Document(TEXTS)
    qivra.Expression("1").evaluate_document(d)  # this thread's copy, made on its first evaluation
    return d


def spent(expression, doc, **options):
    """The CPU seconds an evaluation takes, and its result or its error."""
    e = qivra.Expression(expression)
    start = time.process_time()
    try:
        outcome = e.evaluate_document(doc, **options)
    except qivra.QivraError as error:
        outcome = error
    return time.process_time() - start, outcome


# Each runs over the whole long text in one call of a built-in or of "&" (a few evaluate "&" first).
LONG = [
    "$length(s & s)",
    "$length($join([s, s]))",
    "$length($join(['x', s], ','))",
    "$length($substring(s, 1))",
    "$length($substring(u, -" + str(N // 2 - 1) + "))",
    "$length($substringAfter('y' & s, 'y'))",
    "$length($uppercase(s & 'a'))",
    "$length($lowercase(u))",
    "$length($trim(' ' & s))",
    "$length($pad(s, -" + str(N + 1) + ", '\u00e9'))",
    "$length($string([s]))",
    "$length($base64encode(s))",
    "$length($encodeUrl(s & ' '))",
    "$length($encodeUrlComponent($substring(u, 0, " + str(N // 4) + ")))",
    "$count($split(s & 'y' & s, 'y'))",
    "$count($split(s & 'y' & s, /y/))",
    "$length($replace(s & 'y', 'y', 'z'))",
    "$length($replace(s & 'y', /y/, 'z'))",
    "$length($replace(s, 'x', 'yz', 1))",
    "$length($formatInteger(" + str(2 * N * 1000) + ", 'I'))",
] + [f"$length($fromMillis(0, '[{marker},{2 * N}]'))" for marker in ["Y", "M", "D01", "H", "f"]]


@pytest.mark.parametrize("expression", LONG)
def test_long_single_operations_end_at_the_limit(doc, expression):
    # The whole work, then a limit of a tenth of it: an operation that copies without looking at
    # the clock runs on to its end (it once did, for 0.3 to 0.5 s past a limit of 0.1 s). A few
    # hundredths of a second each under the sanitizers, so each is taken at its least of a few runs:
    # a busy machine now and then slows one run by as much.
    full, result = min((spent(expression, doc) for _ in range(2)), key=lambda run: run[0])
    assert not isinstance(result, qivra.QivraError), result
    limit = full / 10
    timed, stopped = min((spent(expression, doc, timeout=limit) for _ in range(3)), key=lambda run: run[0])
    assert isinstance(stopped, qivra.QivraError) and stopped.code == "D1012"
    assert timed < full / 2, (timed, full)


# Results whose size is known before they are made: refused at once, with nothing built.
REFUSED = [
    ("s & s", {"max_string_length": N + N // 2}),
    ("$join([s, s, s])", {"max_string_length": 2 * N}),
    ("$replace(a, 'a', r)", {}),  # 10^5 replacements of 10^5 bytes each: 10 GB
    ("$replace(s, 'x', r, 10000)", {}),
    ("$pad(s, " + str(N + 10**6) + ")", {"max_string_length": N}),
    ("$base64encode(s)", {"max_string_length": N}),
    ("$fromMillis(0, '[Y," + str(2 * N) + "]')", {"max_string_length": N}),
    ("$formatInteger(" + str(2 * N * 1000) + ", 'I')", {"max_string_length": N}),
]


@pytest.mark.parametrize("expression, options", REFUSED)
def test_a_result_past_the_limit_is_refused_before_it_is_made(doc, expression, options):
    cpu, error = spent(expression, doc, **options)
    assert isinstance(error, qivra.QivraError) and error.code == "U1001", error
    assert str(error).startswith("A string would exceed the size limit of")
    # Making the result takes a third of a second or more; a scan of the text (the base64 one's,
    # for characters past ASCII) some milliseconds.
    assert cpu < (1.0 if SANITIZED else 0.1), cpu


def test_the_replacement_that_passes_the_limit_takes_no_memory():
    # It once built 426 MB before it reported the 256 MiB limit. Apart, to read the peak.
    done = subprocess.run([sys.executable, "-c", textwrap.dedent("""
        import resource, qivra
        doc = qivra.Document({"a": "a" * 100_000, "r": "r" * 100_000})
        e = qivra.Expression('$replace(a, "a", r)')
        qivra.Expression("a").evaluate_document(doc)
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        try:
            e.evaluate_document(doc)
        except qivra.QivraError as error:
            print(error.code, (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)
    """)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    code, grown_mb = done.stdout.split()
    assert code == "U1001"
    assert int(grown_mb) < 32


class TestErrorsKeepLongTextsWhole:
    # An error about a long text keeps it whole as its value; its message quotes the first 4096
    # bytes of the text it puts in, cut at a character boundary and marked with "…".
    @pytest.mark.parametrize("expression, code, name, message", [
        ("$number(s)", "D3030", "s", 'Unable to cast value to a number: "' + "x" * 4095 + "\u2026"),
        ("$number(u)", "D3030", "u", 'Unable to cast value to a number: "' + "\u00e9" * 2047 + "\u2026"),
        ("1 + s", "T2002", "s", 'The right side of the "+" operator must evaluate to a number'),
        ("$decodeUrl(p)", "D3140", "p", 'Malformed URL passed to $decodeUrl(): "%' + "x" * 4094 + "\u2026"),
    ], ids=["number", "two-byte", "operand", "decode"])
    def test_long_text(self, doc, expression, code, name, message):
        _, error = spent(expression, doc)
        assert isinstance(error, qivra.QivraError) and error.code == code
        assert error.value == TEXTS[name]
        assert str(error) == message
        # Copying the text into the error looks at the time limit as it goes.
        cpu, stopped = spent(expression, doc, timeout=0.01)
        assert isinstance(stopped, qivra.QivraError) and stopped.code in (code, "D1012")
        assert cpu < 0.01 + LATE, cpu

    @pytest.mark.parametrize("text, message", [
        ("y" * 4094, '"' + "y" * 4094 + '"'),
        ("y" * 4095, '"' + "y" * 4095 + "\u2026"),
        # The character across the bound is left out whole.
        ("y" + "\u00e9" * 3000, '"y' + "\u00e9" * 2047 + "\u2026"),
        ("\U0001F600" * 1025, '"' + "\U0001F600" * 1023 + "\u2026"),
    ], ids=["whole", "cut", "two-byte", "four-byte"])
    def test_cut_at_a_character_boundary(self, text, message):
        with pytest.raises(qivra.QivraError) as info:
            qivra.Expression("$number(s)").evaluate({"s": text})
        assert info.value.value == text
        assert str(info.value) == "Unable to cast value to a number: " + message

    def test_audited_error(self):
        # The audit's error dict has the same value and message, and its record the same message.
        out = qivra.Expression("$number(s)").evaluate_with_audit({"s": "x" * 100_000}, level="off")
        message = 'Unable to cast value to a number: "' + "x" * 4095 + "\u2026"
        assert out["error"]["value"] == "x" * 100_000
        assert out["error"]["message"] == message
        assert out["audit"]["header"]["error"] == {"code": "D3030", "message": message}
