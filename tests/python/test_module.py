"""The module, its names, classes and documentation."""

import importlib
import inspect
import sys
import typing

import pytest

import qivra
from qivra import _qivra

EVAL_OPTIONS = (
    "timeout=None, max_depth=None, max_string_length=None, max_array_length=None, "
    "max_result_size=None, now=None, seed=None"
)

# (object, __text_signature__, docstring after the signature lines)
DOCS = [
    (
        qivra.Expression,
        "(source)",
        "A compiled qivra expression.\n\n"
        "Compile once, then evaluate against any number of documents, from any thread.",
    ),
    (
        qivra.Expression.register_function,
        "($self, name, implementation, signature=None)",
        "Makes `implementation` available to the expression as `$name`, in every evaluation. With\n"
        "a `signature` (such as `<n-n?:n>`), arguments are checked before each call, as for\n"
        "built-in functions. A function of the same name in the bindings takes precedence.\n"
        "Raises a `QivraError` when the signature is invalid.",
    ),
    (qivra.Expression.source, None, "The source text of the expression."),
    (
        qivra.Expression.evaluate,
        "($self, input=None, bindings=None, *, " + EVAL_OPTIONS + ")",
        "Evaluates the expression against `input`, read one level at a time as the expression\n"
        "reaches it. `None` means no input document, and a result of `None` an undefined result\n"
        "or `null`.",
    ),
    (
        qivra.Expression.evaluate_json,
        "($self, input=None, bindings=None, *, " + EVAL_OPTIONS + ")",
        "Like `evaluate`, with the input document and the result as JSON text: `None` for an\n"
        'undefined result, `"null"` for `null`. The fields of the input that the expression does\n'
        "not read (`reads()`, without bindings) are skipped while parsing. The evaluation lets\n"
        "other Python threads run, and attaches again to call a host function written in Python.",
    ),
    (
        qivra.Expression.evaluate_document,
        "($self, document, bindings=None, *, " + EVAL_OPTIONS + ")",
        "Evaluates the expression against a `Document` converted beforehand. The evaluation lets\n"
        "other Python threads run.",
    ),
    (
        qivra.Expression.evaluate_with_audit,
        "($self, input=None, bindings=None, *, level=None, limits=None, " + EVAL_OPTIONS + ")",
        'Evaluates the expression and records how the result was reached, at `level` (`"off"`,\n'
        '`"decisions"`, the default, or `"full"`) within the capture `limits`. The input is\n'
        "converted whole first. Evaluation errors are not raised: they are reported in the result,\n"
        "a `dict` with `result`, `error`, `audit`, `explanation` and `explanation_text`. The span\n"
        "(in characters) and source of a node are those of the text it was compiled from: the\n"
        "expression's, or a text given to `$eval`.",
    ),
    (
        qivra.Expression.reads,
        "($self, bindings=None)",
        "The fields of the input and of the bindings the expression reads (ADR 0016), as a `dict`\n"
        "in the JSON form. The functions in `bindings`, and those registered on the expression,\n"
        "read only their arguments, since a Python function does not receive the context of its\n"
        "call; a call to a function the analysis does not know reads its context whole.",
    ),
    (
        qivra.Document,
        "(value)",
        "A JSON document converted once, for evaluating several expressions (or one several times)\n"
        "against it. It can be shared between threads: each thread converts it into qivra's internal\n"
        "representation the first time it evaluates against it, and keeps that copy while the\n"
        "document lives.",
    ),
    (
        qivra.Document.from_json,
        "(text, read=None)",
        'Parses JSON text. With `read` (the `"input"` of `reads()` or of `union_reads()`), the\n'
        "fields it leaves out are skipped: they are checked as JSON syntax only.",
    ),
    (
        qivra.Function,
        None,
        "A function of an expression passed to a Python function, such as the lambda in `$retry(function()\n"
        "{...}, 3)`. Calling it applies the function with the context value `null`; it is valid until\n"
        "the Python function returns.",
    ),
    (qivra.Function.arity, None, "The number of parameters the function declares."),
    (
        qivra.union_reads,
        "(reads)",
        "What any of several expressions reads: the union of their `reads()`. Raises a `TypeError`\n"
        "when `reads` is not a list or a tuple, and a `ValueError` when an item is not in the form\n"
        "`reads()` returns.",
    ),
    (
        qivra.QivraError,
        None,
        "A qivra error: `code` is its error code (such as `S0201` or `T2001`), and `position`, "
        "`start`, `end`, `token` and `value` say where and on what it happened, when known.",
    ),
]


def test_version_and_names():
    assert qivra.__version__ == "0.19.0"
    assert _qivra.__version__ == "0.19.0"
    assert _qivra.__all__ == ["__version__", "Expression", "Document", "Function", "union_reads", "QivraError"]
    # The package adds the names of the dicts it returns and takes, for annotations.
    records = ["Reads", "CaptureLimits", "AuditResult", "AuditError", "Explanation", "ExplanationLine"]
    assert qivra.__all__ == _qivra.__all__ + records
    for name in _qivra.__all__:
        assert getattr(qivra, name) is getattr(_qivra, name)
    for name in records:
        assert typing.is_typeddict(getattr(qivra, name)), name
    assert _qivra.__doc__ == "The native module of the `qivra` package."


@pytest.mark.parametrize(
    "cls, name",
    [
        (qivra.Expression, "Expression"),
        (qivra.Document, "Document"),
        (qivra.Function, "Function"),
        (qivra.QivraError, "QivraError"),
    ],
)
def test_classes_report_the_package(cls, name):
    assert cls.__module__ == "qivra"
    assert cls.__name__ == name
    assert cls.__qualname__ == name
    assert repr(cls) == f"<class 'qivra.{name}'>"


def test_union_reads_is_a_function_of_the_module():
    assert qivra.union_reads.__module__ == "_qivra"
    assert qivra.union_reads.__self__ is _qivra
    assert qivra.union_reads.__name__ == "union_reads"


def test_error_class():
    assert qivra.QivraError.__bases__ == (Exception,)
    # The attributes are set on each raised instance; the class declares none of them.
    for name in ("code", "position", "start", "end", "token", "value"):
        assert name not in qivra.QivraError.__dict__


@pytest.mark.parametrize("cls", [qivra.Expression, qivra.Document, qivra.Function])
def test_classes_cannot_be_subclassed(cls):
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_function_cannot_be_made_from_python():
    with pytest.raises(TypeError):
        qivra.Function()
    with pytest.raises(TypeError):
        qivra.Function.__new__(qivra.Function)


def test_expression_members_in_declared_order():
    members = [name for name in qivra.Expression.__dict__ if not name.startswith("__")]
    assert members == [
        "register_function",
        "source",
        "evaluate",
        "evaluate_json",
        "evaluate_document",
        "evaluate_with_audit",
        "reads",
    ]
    assert inspect.isdatadescriptor(qivra.Expression.source)
    assert inspect.isdatadescriptor(qivra.Function.arity)


@pytest.mark.parametrize("obj, signature, doc", DOCS, ids=lambda v: getattr(v, "__qualname__", None))
def test_docstrings_and_signatures(obj, signature, doc):
    assert obj.__doc__ == doc
    assert getattr(obj, "__text_signature__", None) == signature


def test_method_signatures_are_inspectable():
    params = inspect.signature(qivra.Expression.evaluate).parameters
    assert list(params) == [
        "self",
        "input",
        "bindings",
        "timeout",
        "max_depth",
        "max_string_length",
        "max_array_length",
        "max_result_size",
        "now",
        "seed",
    ]
    assert params["timeout"].kind is inspect.Parameter.KEYWORD_ONLY
    assert params["input"].default is None
    assert str(inspect.signature(qivra.Document.from_json)) == "(text, read=None)"
    assert str(inspect.signature(qivra.Document)) == "(value)"


def test_reimport_gives_a_working_module():
    saved = {name: sys.modules.pop(name) for name in ("qivra", "qivra._qivra")}
    try:
        fresh = importlib.import_module("qivra._qivra")
        assert fresh is not _qivra
        assert fresh.__all__ == _qivra.__all__
        # The classes are made once per process and shared by every copy of the module.
        assert fresh.Expression is _qivra.Expression
        assert fresh.QivraError is _qivra.QivraError
        assert fresh.union_reads.__self__ is fresh
        assert fresh.Document([1, {"a": "b"}]) is not None
    finally:
        sys.modules.update(saved)


def _function_value():
    got = []
    qivra.Expression("$keep(function(){1})").evaluate(None, {"keep": lambda f: got.append(f)})
    return got[0]


# Each holds native state that cannot be copied or rebuilt from a pickle: all three refuse.
@pytest.mark.parametrize("make, name", [
    (lambda: qivra.Expression("1"), "Expression"),
    (lambda: qivra.Document.from_json("1"), "Document"),
    (_function_value, "Function"),
])
def test_copy_deepcopy_and_pickle_are_refused(make, name):
    import copy
    import pickle

    obj = make()
    # Every protocol: those before 2 once wrote a Function's pickle that could not be loaded.
    pickles = [lambda o, p=p: pickle.dumps(o, protocol=p) for p in range(pickle.HIGHEST_PROTOCOL + 1)]
    for attempt in (copy.copy, copy.deepcopy, *pickles):
        with pytest.raises(TypeError, match=f"cannot pickle '(qivra.)?{name}' object"):
            attempt(obj)
