"""The dicts that qivra returns and takes, as TypedDicts: names to annotate with, at run time too.

The module makes and reads plain dicts; these classes only describe them.
"""

from collections.abc import Mapping
from typing import Any, Literal, NotRequired, TypeAlias, TypedDict

# What a field is read for: True for the whole value, else the fields read of it.
_Read: TypeAlias = Literal[True] | dict[str, "_Read"]

# A read as a parameter takes it: True, or any mapping of field names to reads, so that what a
# variable holding `True` or `{"orders": True}` is typed (`bool`, `dict[str, bool]`) fits, and so
# does a read that `reads()` returned. (False reads nothing: it is refused at run time.)
_ReadArg: TypeAlias = bool | Mapping[str, "_ReadArg"]


class Reads(TypedDict):
    """What an expression reads, as `Expression.reads()` and `union_reads()` return it."""

    input: NotRequired[_Read]
    bindings: dict[str, _Read]
    everyBinding: NotRequired[Literal[True]]


class CaptureLimits(TypedDict, total=False):
    """The capture limits of `Expression.evaluate_with_audit` (each an unsigned count)."""

    max_items: int
    max_string: int
    max_depth: int
    max_rejected: int
    max_nodes: int
    max_source: int


class AuditError(TypedDict):
    """The `error` of an audited evaluation that failed: a `QivraError`'s attributes and message."""

    code: str
    message: str
    position: int | None
    start: int | None
    end: int | None
    token: str | None
    value: Any


class ExplanationLine(TypedDict):
    """One line of an audited evaluation's explanation."""

    depth: int
    passed: bool | None
    text: str
    message: NotRequired[str]
    node: int


class Explanation(TypedDict):
    """The explanation of an audited evaluation: its result as text, and one line per decision."""

    result: str
    lines: list[ExplanationLine]


class AuditResult(TypedDict):
    """What `Expression.evaluate_with_audit` returns."""

    result: Any
    error: AuditError | None
    audit: dict[str, Any]
    explanation: Explanation
    explanation_text: str
