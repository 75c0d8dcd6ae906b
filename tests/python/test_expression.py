"""Compiling expressions: the Expression constructor, its source, repr and compile errors."""

import pytest

from helpers import run_threads
import qivra
from qivra import Expression, QivraError

ATTRIBUTES = ("code", "position", "start", "end", "token", "value")


@pytest.mark.parametrize(
    "source",
    [
        "a.b",
        "  $sum(items.price)  ",
        'name & " ✓ " & "😀"',
        "a\n.b\t",
    ],
)
def test_source_round_trip(source):
    e = Expression(source)
    assert e.source == source
    assert type(e.source) is str
    # A new string on every access.
    assert e.source is not e.source


def test_source_of_a_str_subclass_is_a_plain_str():
    class Text(str):
        pass

    e = Expression(Text("a.b"))
    assert type(e.source) is str and e.source == "a.b"


@pytest.mark.parametrize("source", ['a."b"', "a.'b'", "'\"'", "a.`b c`", "x\n.y", "é"])
def test_repr_uses_the_interpreters_quoting(source):
    assert repr(Expression(source)) == "Expression(" + repr(source) + ")"


def test_source_by_keyword():
    assert Expression(source="a.b").source == "a.b"


@pytest.mark.parametrize("args, kwargs", [((), {}), (("a", "b"), {}), (("a",), {"source": "b"}), ((), {"text": "a"})])
def test_argument_errors(args, kwargs):
    with pytest.raises(TypeError):
        Expression(*args, **kwargs)


@pytest.mark.parametrize("source", [1, None, b"a.b", ["a"]])
def test_source_of_the_wrong_type(source):
    with pytest.raises(TypeError) as info:
        Expression(source)
    assert info.value.__notes__ == ["while processing 'source'"]


@pytest.mark.parametrize("source", ["\ud800", "a.\udfff"])
def test_source_with_lone_surrogates(source):
    with pytest.raises(UnicodeEncodeError) as info:
        Expression(source)
    assert info.value.__notes__ == ["while processing 'source'"]


@pytest.mark.parametrize("source", ["(", "a.b ]", "[1, 2", "$f(", '"open'])
def test_compile_errors(source):
    with pytest.raises(QivraError) as info:
        Expression(source)
    e = info.value
    assert type(e) is QivraError
    assert isinstance(e.code, str) and e.code.startswith("S0") and len(e.code) == 5
    for name in ATTRIBUTES:
        assert hasattr(e, name)
    # The message is the single argument.
    assert e.args == (str(e),) and str(e)
    for name in ("position", "start", "end"):
        value = getattr(e, name)
        assert value is None or (type(value) is int and 0 <= value <= len(source))
    if e.start is not None:
        assert e.start <= e.end
    assert e.token is None or type(e.token) is str


def test_error_attributes_of_an_unbalanced_parenthesis():
    with pytest.raises(QivraError) as info:
        Expression("(")
    e = info.value
    assert (e.code, e.position, e.start, e.end, e.token, e.value) == ("S0203", 1, 1, 1, "(end)", ")")
    assert str(e) == 'Expected ")" before end of expression'


def test_error_without_token_or_value():
    with pytest.raises(QivraError) as info:
        Expression('"open')
    assert info.value.code == "S0101"
    assert info.value.token is None and info.value.value is None


@pytest.mark.parametrize(
    "source, value",
    [
        ("a.5", 5),
        ("a.2.0", 2),
        ("a.-0", 0),
        ("a.1e20", 10**20),
        # Integral numbers become the int of exactly the float held, also beyond 2**53 and 2**64.
        ("a.9007199254740993", 2**53),
        ("a.18446744073709551615", 2**64),
        ("a.1.5", 1.5),
        ("a.-1.5", -1.5),
        ("a.1e21", 1e21),
        ("a.123456789012345678901234", 1.2345678901234569e23),
        ("a.true", True),
        ("a.false", False),
        ("[1, 2", "]"),
    ],
)
def test_error_values_become_python_objects(source, value):
    with pytest.raises(QivraError) as info:
        Expression(source)
    assert info.value.value == value
    assert type(info.value.value) is type(value)


@pytest.mark.parametrize("suffix", [" & (", " ]", " + [1, 2"])
@pytest.mark.parametrize("prefix", ["é", "中", "😀", "😀é中😀"])
def test_error_positions_count_characters(prefix, suffix):
    # The same error after characters of one to four UTF-8 bytes (and one or two UTF-16 units)
    # has the same place as after ASCII characters of the same count.
    def place(text):
        with pytest.raises(QivraError) as info:
            Expression('"' + text + '"' + suffix)
        e = info.value
        return e.code, e.position, e.start, e.end

    assert place(prefix) == place("a" * len(prefix))


def test_compiling_in_parallel():
    results = []
    failures = []

    def work(n):
        for i in range(200):
            source = f"items[price > {n * 1000 + i}].name"
            results.append(Expression(source).source == source)
            try:
                Expression(source + " & (")
            except QivraError as e:
                failures.append(e.code)

    run_threads(8, work)
    assert results == [True] * 1600
    assert len(failures) == 1600 and all(isinstance(c, str) and c.startswith("S0") for c in failures)


def test_error_is_the_module_class():
    assert qivra.QivraError is qivra._qivra.QivraError
    with pytest.raises(Exception) as info:
        Expression("(")
    assert isinstance(info.value, qivra.QivraError)
