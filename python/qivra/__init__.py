"""qivra: compile JSON query and transformation expressions once, evaluate them many times."""

from . import _qivra
from ._qivra import *  # noqa: F401,F403

# The dicts that qivra returns and takes, named for annotations; plain dicts at run time.
from ._records import AuditError, AuditResult, CaptureLimits, Explanation, ExplanationLine, Reads

__version__ = _qivra.__version__
__all__ = [
    *_qivra.__all__,
    "Reads",
    "CaptureLimits",
    "AuditResult",
    "AuditError",
    "Explanation",
    "ExplanationLine",
]
