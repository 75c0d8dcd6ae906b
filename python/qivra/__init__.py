"""qivra: compile JSON query and transformation expressions once, evaluate them many times."""

from . import _qivra
from ._qivra import *  # noqa: F401,F403

__version__ = _qivra.__version__
__all__ = list(_qivra.__all__)
