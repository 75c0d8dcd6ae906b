"""Types of the native module `qivra._qivra` (re-exported by `qivra`).

Results are typed `Any`, as `json.loads` is: what an expression returns depends on the data.
Inputs are checked at their top level (what the binding reads as JSON: None, bool, int, float, str,
dict with str keys, list, tuple, and their subclasses); what they hold is read at run time, where
a value that is none of these raises. A dict, the input or the bindings, is typed `Mapping` so that
a TypedDict fits (a TypedDict is a dict at run time); another kind of mapping is refused at run time.
"""

from collections.abc import Callable, Mapping
from typing import Any, Literal, Protocol, TypeAlias, final, type_check_only

from ._records import AuditResult, CaptureLimits, Reads, _ReadArg


__version__: str
__all__ = ["__version__", "Expression", "Document", "Function", "union_reads", "QivraError"]

# A Python value the binding reads as JSON.
_Input: TypeAlias = None | bool | int | float | str | Mapping[str, Any] | list[Any] | tuple[Any, ...]

# Names bound for one evaluation: values (read as JSON) and Python callables (host functions).
_Bindings: TypeAlias = Mapping[str, Any]

@type_check_only
class _Timestamp(Protocol):
    def timestamp(self) -> float: ...

# `now`: milliseconds since the epoch, an ISO 8601 timestamp, or an object with `timestamp()`
# (such as a `datetime`).
_Now: TypeAlias = float | str | _Timestamp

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
    def from_json(text: str, read: _ReadArg | None = None) -> Document: ...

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
