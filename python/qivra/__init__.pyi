"""qivra: compile JSON query and transformation expressions once, evaluate them many times."""

from ._qivra import (
    Document as Document,
    Expression as Expression,
    Function as Function,
    QivraError as QivraError,
    union_reads as union_reads,
)
from ._records import (
    AuditError as AuditError,
    AuditResult as AuditResult,
    CaptureLimits as CaptureLimits,
    Explanation as Explanation,
    ExplanationLine as ExplanationLine,
    Reads as Reads,
)

__version__: str
__all__ = [
    "__version__",
    "Expression",
    "Document",
    "Function",
    "union_reads",
    "QivraError",
    "Reads",
    "CaptureLimits",
    "AuditResult",
    "AuditError",
    "Explanation",
    "ExplanationLine",
]
