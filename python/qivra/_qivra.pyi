"""Types of the native module `qivra._qivra` (re-exported by `qivra`).

Results are typed `Any`, as `json.loads` is: what an expression returns depends on the data.
Inputs are checked at their top level (what the binding reads as JSON: None, bool, int, float, str,
dict with str keys, list, tuple, and their subclasses); what they hold is read at run time, where
a value that is none of these raises.
"""

from collections.abc import Callable
from typing import Any, Literal, NotRequired, Protocol, TypeAlias, TypedDict, final, type_check_only


__version__: str
__all__ = ["__version__", "Expression", "Document", "Function", "union_reads", "QivraError"]

# A Python value the binding reads as JSON.
_Input: TypeAlias = None | bool | int | float | str | dict[str, Any] | list[Any] | tuple[Any, ...]

# Names bound for one evaluation: values (read as JSON) and Python callables (host functions).
_Bindings: TypeAlias = dict[str, Any]

# What a field is read for: True for the whole value, else the fields read of it.
_Read: TypeAlias = Literal[True] | dict[str, _Read]

@type_check_only
class _Timestamp(Protocol):
    def timestamp(self) -> float: ...

# `now`: milliseconds since the epoch, an ISO 8601 timestamp, or an object with `timestamp()`
# (such as a `datetime`).
_Now: TypeAlias = float | str | _Timestamp

@type_check_only
class Reads(TypedDict):
    """What an expression reads, as `Expression.reads()` and `union_reads()` return it."""

    input: NotRequired[_Read]
    bindings: dict[str, _Read]
    everyBinding: NotRequired[Literal[True]]

@type_check_only
class CaptureLimits(TypedDict, total=False):
    """The capture limits of `Expression.evaluate_with_audit` (each an unsigned count)."""

    max_items: int
    max_string: int
    max_depth: int
    max_rejected: int
    max_nodes: int
    max_source: int

@type_check_only
class AuditError(TypedDict):
    """The `error` of an audited evaluation that failed: a `QivraError`'s attributes and message."""

    code: str
    message: str
    position: int | None
    start: int | None
    end: int | None
    token: str | None
    value: Any

@type_check_only
class ExplanationLine(TypedDict):
    depth: int
    passed: bool | None
    text: str
    message: NotRequired[str]
    node: int

@type_check_only
class Explanation(TypedDict):
    result: str
    lines: list[ExplanationLine]

@type_check_only
class AuditResult(TypedDict):
    """What `Expression.evaluate_with_audit` returns."""

    result: Any
    error: AuditError | None
    audit: dict[str, Any]
    explanation: Explanation
    explanation_text: str

@final
class Expression:
    """A compiled qivra expression.

    Compile once, then evaluate against any number of documents, from any thread.
    """

    def __new__(cls, source: str) -> Expression: ...
    @property
    def source(self) -> str:
        """The source text of the expression."""
    def register_function(
        self, name: str, implementation: Callable[..., Any], signature: str | None = None
    ) -> None: ...
    def evaluate(
        self,
        input: _Input = None,
        bindings: _Bindings | None = None,
        *,
        timeout: float | None = None,
        max_depth: int | None = None,
        max_string_length: int | None = None,
        max_array_length: int | None = None,
        max_result_size: int | None = None,
        now: _Now | None = None,
        seed: int | None = None,
    ) -> Any: ...
    def evaluate_json(
        self,
        input: str | None = None,
        bindings: _Bindings | None = None,
        *,
        timeout: float | None = None,
        max_depth: int | None = None,
        max_string_length: int | None = None,
        max_array_length: int | None = None,
        max_result_size: int | None = None,
        now: _Now | None = None,
        seed: int | None = None,
    ) -> str | None: ...
    def evaluate_document(
        self,
        document: Document,
        bindings: _Bindings | None = None,
        *,
        timeout: float | None = None,
        max_depth: int | None = None,
        max_string_length: int | None = None,
        max_array_length: int | None = None,
        max_result_size: int | None = None,
        now: _Now | None = None,
        seed: int | None = None,
    ) -> Any: ...
    def evaluate_with_audit(
        self,
        input: _Input = None,
        bindings: _Bindings | None = None,
        *,
        level: Literal["off", "decisions", "full"] | None = None,
        limits: CaptureLimits | None = None,
        timeout: float | None = None,
        max_depth: int | None = None,
        max_string_length: int | None = None,
        max_array_length: int | None = None,
        max_result_size: int | None = None,
        now: _Now | None = None,
        seed: int | None = None,
    ) -> AuditResult: ...
    def reads(self, bindings: _Bindings | None = None) -> Reads: ...

@final
class Document:
    """A JSON document converted once, for evaluating several expressions (or one several times)
    against it."""

    def __new__(cls, value: _Input) -> Document: ...
    @staticmethod
    def from_json(text: str, read: _Read | None = None) -> Document: ...

@final
class Function:
    """A function of an expression passed to a Python function; valid until that function returns."""

    @property
    def arity(self) -> int:
        """The number of parameters the function declares."""
    def __call__(self, *args: Any) -> Any: ...

class QivraError(Exception):
    """A qivra error: `code` is its error code (such as `S0201` or `T2001`), and `position`,
    `start`, `end`, `token` and `value` say where and on what it happened, when known."""

    code: str
    position: int | None
    start: int | None
    end: int | None
    token: str | None
    value: Any

def union_reads(reads: list[Reads] | tuple[Reads, ...]) -> Reads: ...
