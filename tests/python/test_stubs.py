"""The type stubs shipped with the package agree with the module they describe: mypy's stubtest
compares every class, method, parameter and property with the imported module, the attributes a
raised QivraError carries and the keys of the dicts the methods return are compared here, and the
examples type-check under `mypy --strict` against the installed stubs."""

import ast
import pathlib
import subprocess
import sys

import pytest

import qivra
from qivra import Document, Expression, QivraError

pytestmark = pytest.mark.packaging

ROOT = pathlib.Path(__file__).resolve().parents[2]
STUB = pathlib.Path(qivra._qivra.__file__).with_name("_qivra.pyi")


def run_mypy(args, cwd):
    return subprocess.run([sys.executable, "-m", *args], capture_output=True, text=True, timeout=600, cwd=cwd)


def stub_fields(name):
    """The annotated names of a class of the stub, in their order."""
    tree = ast.parse(STUB.read_text())
    for node in tree.body:
        if isinstance(node, ast.ClassDef) and node.name == name:
            return [n.target.id for n in node.body if isinstance(n, ast.AnnAssign)]
    raise AssertionError(f"{name} is not in {STUB}")


def test_stubs_and_markers_are_installed():
    package = pathlib.Path(qivra.__file__).parent
    for name in ("__init__.pyi", "_qivra.pyi", "py.typed"):
        assert (package / name).is_file(), name


def test_stubtest_finds_no_difference(tmp_path):
    # From an empty folder, so that the package imported is the installed one.
    run = run_mypy(["mypy.stubtest", "qivra"], tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr


def test_examples_type_check_strictly(tmp_path):
    run = run_mypy(["mypy", "--strict", "--no-incremental", str(ROOT / "examples")], tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr


def test_error_attributes_match_the_stub():
    with pytest.raises(QivraError) as caught:
        Expression("1 +")
    error = caught.value
    assert list(vars(error)) == stub_fields("QivraError")
    assert isinstance(error.code, str)
    for name in ("position", "start", "end"):
        assert getattr(error, name) is None or isinstance(getattr(error, name), int)
    assert error.token is None or isinstance(error.token, str)


def test_returned_dicts_have_the_stub_keys():
    expression = Expression('$count(items[price > $limit]) & "" & $undefinedFunction()')
    audited = expression.evaluate_with_audit({"items": [{"price": 3}]}, {"limit": 1}, level="full")
    assert list(audited) == stub_fields("AuditResult")
    assert list(audited["error"]) == stub_fields("AuditError")
    assert list(audited["explanation"]) == stub_fields("Explanation")
    fine = Expression("items[price > 1].price").evaluate_with_audit({"items": [{"price": 3}]}, level="full")
    lines = fine["explanation"]["lines"]
    assert lines
    line_fields = stub_fields("ExplanationLine")
    for line in lines:
        assert [k for k in line_fields if k in line] == list(line)
        assert set(line_fields) - set(line) <= {"message"}

    limits = {name: 1 for name in stub_fields("CaptureLimits")}
    assert Expression("1").evaluate_with_audit(None, level="off", limits=limits)["result"] == 1

    reads = Expression("a.b + $x + $eval('y')").reads({"x": 1})
    assert list(reads) == stub_fields("Reads")
    assert qivra.union_reads([reads, {"bindings": {}}]) == reads
    assert Document.from_json('{"a": {"b": 1}}', read=reads["input"]) is not None
