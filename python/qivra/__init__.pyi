"""qivra: compile JSON query and transformation expressions once, evaluate them many times."""

from ._qivra import (
    Document as Document,
    Expression as Expression,
    Function as Function,
    QivraError as QivraError,
    union_reads as union_reads,
)

__version__: str
__all__ = ["__version__", "Expression", "Document", "Function", "union_reads", "QivraError"]
