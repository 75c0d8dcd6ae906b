"""Document and Expression.evaluate_document: JSON converted once, evaluated against from any thread."""

import gc
import json
import queue
import subprocess
import sys
import textwrap
import threading

import pytest

from helpers import current_rss, nested_arrays, reads_proc, run_threads, unsanitized
from qivra import Document, Expression, QivraError, union_reads

DATA = {
    "a": {"x": 1, "y": 2},
    "b": 3,
    "c": [{"d": 4, "e": 5}, {"d": 6}],
    "s": "str",
    "list": [3, 1, 2],
    "n": None,
}

EXPRESSIONS = [
    "$",
    "$$",
    "a",
    "a.x",
    "a.y",
    "b",
    "$.b",
    "$$.b",
    "c.d",
    "c.e",
    "c[d > 5]",
    "*",
    "**",
    "**.e",
    "s",
    "$string($)",
    "$count(c)",
    "$sum(c.d)",
    "$exists(b)",
    "$each($, function($v, $k) { $k })",
    "$lookup(a, 'y')",
    "$sift(a, function($v) { $v > 1 })",
    "list[1]",
    "n",
    "nothing",
]


def documents():
    """The same content as each kind of document."""
    return [Document(DATA), Document.from_json(json.dumps(DATA)), Document.from_json(json.dumps(DATA), read=True)]


# ---- Results ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize("source", EXPRESSIONS)
def test_results_equal_evaluate_on_the_same_data(source):
    e = Expression(source)
    expected = e.evaluate(DATA)
    for document in documents():
        assert e.evaluate_document(document) == expected
        assert e.evaluate_document(document) == expected  # the thread's copy, found again


# The fields that the read tree names are kept; every other field is missing, whatever reads it.
CUTS = [
    (None, DATA),
    (True, DATA),
    ({"a": {"x": True}, "c": {"d": True}, "s": {}}, {"a": {"x": 1}, "c": [{"d": 4}, {"d": 6}], "s": "str"}),
    ({"a": {}, "list": True}, {"a": {}, "list": [3, 1, 2]}),
    ({"c": True, "absent": {"z": True}}, {"c": DATA["c"]}),
    ({}, {}),
]


@pytest.mark.parametrize("read, kept", CUTS)
@pytest.mark.parametrize("source", EXPRESSIONS)
def test_cut_documents_read_unread_fields_as_undefined(read, kept, source):
    document = Document.from_json(json.dumps(DATA), read=read)
    e = Expression(source)
    assert e.evaluate_document(document) == e.evaluate(kept)


def test_read_of_reads_keeps_what_the_expressions_need():
    e = Expression("orders[status = 'paid'].total")
    other = Expression("$count(orders)")
    text = json.dumps({"orders": [{"status": "paid", "total": 5, "big": "x" * 100}, {"status": "new", "total": 1}]})
    document = Document.from_json(text, read=union_reads([e.reads(), other.reads()])["input"])
    assert e.evaluate_document(document) == 5
    assert other.evaluate_document(document) == 2
    assert Expression("orders.big").evaluate_document(document) is None


@pytest.mark.parametrize(
    "source, input, bindings, expected",
    [
        ("null", {}, None, None),
        ("n", {"n": None}, None, None),
        ("nothing", {}, None, None),
        ("$", [1, 2], None, [1, 2]),
        ("$[0]", [{"a": 1}, {"a": 2}], None, {"a": 1}),
        ("$$[1].a", [{"a": 1}, {"a": 2}], None, 2),
        ("a + $x", {"a": 1}, {"x": 2}, 3),
        ("$", {"a": 1}, {"$": 5}, {"a": 1}),
        ("[a, b]", {"a": 1.0, "b": 2.5}, None, [1, 2.5]),
        ("$f(a)", {"a": 2}, {"f": lambda v: [v, v * 3]}, [2, 6]),
    ],
)
def test_results(source, input, bindings, expected):
    e = Expression(source)
    for document in [Document(input), Document.from_json(json.dumps(input))]:
        got = e.evaluate_document(document, bindings)
        assert got == expected and type(got) is type(expected)


def test_options_and_evaluation_errors():
    document = Document({"a": "x" * 100, "b": 1})
    with pytest.raises(QivraError) as info:
        Expression("a").evaluate_document(document, max_result_size=50)
    assert (info.value.code, str(info.value)) == ("U1001", "The result would exceed the size limit of 50 bytes")
    assert Expression("b").evaluate_document(document, max_result_size=50) == 1
    with pytest.raises(QivraError) as info:
        Expression("b + a").evaluate_document(document)
    assert (info.value.code, info.value.token) == ("T2002", "+")
    with pytest.raises(QivraError) as info:
        Expression("$count([1..10000000][$ % 2 = 0])").evaluate_document(document, timeout=0.005)
    assert info.value.code == "D1012"
    assert Expression("$random()").evaluate_document(document, seed=3) == Expression("$random()").evaluate_document(
        document, seed=3
    )


def test_host_function_exception_is_raised_as_the_same_object():
    error = KeyError("mine")

    def fail(x):
        raise error

    for document in documents():
        with pytest.raises(KeyError) as info:
            Expression("$fail(a)").evaluate_document(document, {"fail": fail})
        assert info.value is error


def test_evaluation_against_the_document_from_inside_a_host_function():
    document = Document.from_json('{"a": 2, "b": [1, 2, 3]}')
    inner = Expression("$sum(b) * 10")

    def f(x):
        return inner.evaluate_document(document) + x

    assert Expression("$f(a)").evaluate_document(document, {"f": f}) == 62
    assert Expression("$f(a)").evaluate_json('{"a": 1}', {"f": f}) == "61"


@pytest.mark.parametrize(
    "source",
    [
        '$ ~> |$$|{"x": 1}|',
        '$ ~> |$|{"x": 1}|',
        '$ ~> |a|{"x": 1}, ["y"]|',
        '$$ ~> |**|{"x": 1}|',
        '$ ~> |c|{"d": 0, "x": 1}|',
        '($$.a ~> |$|{"x": 2}|; $$.a)',
        'c#$i.{"i": $i}',
        "c@$v.$v",
        "$append(list, 4)",
        '$sift(a, function($v) { $v > 1 })',
    ],
)
def test_evaluations_never_change_the_document(source):
    for document in documents():
        before = Expression("$").evaluate_document(document)
        Expression(source).evaluate_document(document)
        assert Expression("$").evaluate_document(document) == before == DATA
        assert Expression("x").evaluate_document(document) is None
        assert Expression("**.x").evaluate_document(document) == 1  # a.x only


# ---- Arguments and errors ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        (({"a": 1},), {}, TypeError, "argument 'document': 'dict' object cannot be converted to 'Document'"),
        ((None,), {}, TypeError, "argument 'document': 'NoneType' object cannot be converted to 'Document'"),
        (("{}",), {}, TypeError, "argument 'document': 'str' object cannot be converted to 'Document'"),
        ((), {}, TypeError, "Expression.evaluate_document() missing required argument 'document' (pos 1)"),
        ((), {"bindings": {}}, TypeError, "Expression.evaluate_document() missing required argument 'document' (pos 1)"),
        (("doc", [1]), {}, TypeError, "bindings must be a dict"),
        (("doc", {"x": {1}}), {}, TypeError, "binding x cannot be converted to JSON: Object of type set is not JSON serializable"),
        (("doc",), {"seed": -1}, ValueError, "seed must not be negative"),
        (("doc",), {"input": 1}, TypeError, "Expression.evaluate_document() got an unexpected keyword argument 'input'"),
        (("doc", None, None), {}, TypeError, "Expression.evaluate_document() takes from 0 to 2 positional arguments but 3 were given"),
    ],
)
def test_evaluate_document_argument_errors(args, kwargs, error, message):
    document = Document({"a": 1})
    args = tuple(document if a == "doc" else a for a in args)
    with pytest.raises(error) as info:
        Expression("a").evaluate_document(*args, **kwargs)
    assert str(info.value) == message
    assert Expression("a").evaluate_document(document=document, bindings=None, seed=None) == 1


@pytest.mark.parametrize(
    "text, read",
    [
        ("{", None),
        ("", None),
        (" ", True),
        ('{"a": 1} x', None),
        ('{"a": 1}{}', {"a": True}),
        ('{"a": 1, "b": [1,]}', {"a": True}),
        ('{"b": {"c": tru}, "a": 1}', {"a": True}),
        ("[1, 2", {}),
        (nested_arrays(128), None),
        ('{"a": ' + nested_arrays(127) + "}", {"a": True}),
    ],
)
def test_from_json_with_invalid_text(text, read):
    with pytest.raises(ValueError) as info:
        Document.from_json(text, read=read)
    message = str(info.value)
    assert message.startswith("the document is not valid JSON: ")
    assert " at line 1 column " in message


def test_from_json_nesting():
    assert Expression("$").evaluate_document(Document.from_json(nested_arrays(127))) == json.loads(nested_arrays(127))
    # Skipped values nest at any depth.
    document = Document.from_json('{"b": ' + nested_arrays(10_000) + ', "a": 1}', read={"a": True})
    assert Expression("a").evaluate_document(document) == 1


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        (("{}", "x"), {}, ValueError, 'invalid read: invalid type: string "x", expected true, or an object of the fields read'),
        (("{}", False), {}, ValueError, "invalid read: invalid value: boolean `false`, expected true, or an object of the fields read"),
        (("{}", {"a": 1}), {}, ValueError, "invalid read: invalid type: integer `1`, expected true, or an object of the fields read"),
        (("{}", [True]), {}, ValueError, "invalid read: invalid type: sequence, expected true, or an object of the fields read"),
        (("{}", {1: True}), {}, TypeError, "read cannot be converted to JSON: keys must be str, not int"),
        (("{}", {"a": {2}}), {}, TypeError, "read cannot be converted to JSON: Object of type set is not JSON serializable"),
        ((b"{}",), {}, TypeError, "argument 'text': 'bytes' object cannot be converted to 'str'"),
        ((None,), {}, TypeError, "argument 'text': 'NoneType' object cannot be converted to 'str'"),
        ((), {}, TypeError, "Document.from_json() missing required argument 'text' (pos 1)"),
        (("{}",), {"reads": True}, TypeError, "Document.from_json() got an unexpected keyword argument 'reads'"),
    ],
)
def test_from_json_argument_errors(args, kwargs, error, message):
    with pytest.raises(error) as info:
        Document.from_json(*args, **kwargs)
    assert str(info.value) == message


def test_read_nested_at_most_100_names():
    def nested(depth):
        read = {}
        for _ in range(depth):
            read = {"f": read}
        return read

    text = json.dumps({"f": {"f": 1, "g": 2}})
    assert Expression("f").evaluate_document(Document.from_json(text, read=nested(100))) == {"f": 1}
    with pytest.raises(ValueError) as info:
        Document.from_json(text, read=nested(101))
    assert str(info.value) == "invalid read: a read nests more than 100 field names"


# ---- Identity, threads and memory ------------------------------------------------------------------------------


def test_each_document_is_its_own_even_after_others_die():
    e = Expression("a")
    for i in range(2000):
        document = Document({"a": i}) if i % 2 else Document.from_json('{"a": %d}' % i)
        assert e.evaluate_document(document) == i
        del document
    # Equal content, distinct documents.
    first, second = Document({"a": 1}), Document({"a": 1})
    assert e.evaluate_document(first) == e.evaluate_document(second) == 1


def test_a_thread_never_takes_a_dead_document_for_a_new_one():
    # The worker keeps copies of documents that the main thread drops and replaces.
    e = Expression("a")
    work, done = queue.Queue(), queue.Queue()

    def worker():
        while (document := work.get()) is not None:
            done.put(e.evaluate_document(document))

    thread = threading.Thread(target=worker)
    thread.start()
    try:
        for i in range(1000):
            document = Document({"a": i}) if i % 3 else Document.from_json('{"a": %d}' % i)
            work.put(document)
            del document
            assert done.get() == i
    finally:
        work.put(None)
        thread.join()


def test_one_document_from_many_threads():
    documents_ = documents() + [Document.from_json(json.dumps(DATA), read={"a": True, "c": {"d": True}})]
    expressions = [Expression(s) for s in EXPRESSIONS]
    expected = [[e.evaluate_document(d) for e in expressions] for d in documents_]
    failures = []

    def work(_):
        for _ in range(50):
            got = [[e.evaluate_document(d) for e in expressions] for d in documents_]
            if got != expected:
                failures.append(got)
                return

    run_threads(4, work, together=True)
    assert failures == []


@reads_proc
@unsanitized
def test_creating_and_dropping_documents_keeps_memory_flat():
    data = {"rows": [{"id": i, "name": f"n{i}", "vals": [i, i + 1, i + 2]} for i in range(5000)]}
    text = json.dumps(data)  # about 290 kB
    e = Expression("$count(rows)")

    def run(n):
        for _ in range(n):
            assert e.evaluate_document(Document.from_json(text)) == 5000
            assert e.evaluate_document(Document(data)) == 5000

    run(50)
    gc.collect()
    before = current_rss()
    run(1000)
    gc.collect()
    # 2000 documents of several thousand values each: keeping them would take well over a gigabyte.
    assert current_rss() - before < 50 * 2**20


def test_threads_that_used_documents_exit_cleanly():
    script = textwrap.dedent(
        """
        import threading
        from qivra import Document, Expression

        docs = [Document({"a": i, "pad": list(range(1000))}) for i in range(10)]
        docs += [Document.from_json('{"a": %d, "b": [1, 2]}' % i, read={"a": True}) for i in range(10, 20)]
        e = Expression("a")
        results = []

        def work():
            results.append([e.evaluate_document(d) for d in docs])

        threads = [threading.Thread(target=work) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert results == [list(range(20))] * 8, results
        # Documents die after the threads that converted them have ended; others live on to
        # the end of the process, with copies in the main thread's cache.
        del docs[:5]
        late = threading.Thread(target=work)
        late.start()
        late.join()
        assert results[-1] == list(range(5, 20))
        print("done")
        """
    )
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert (run.returncode, run.stdout, run.stderr) == (0, "done\n", "")
