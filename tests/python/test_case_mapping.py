"""$uppercase and $lowercase against Python's own full case mappings, code point by code point.

Python's tables are older than ours: letters that became cased since (a capital and its small
partner per pair) are the only code points allowed to differ, and each such capital must lowercase
to the small letter whose uppercase it is.
"""
import sys
import unicodedata

import pytest

from qivra import Expression

# Every scalar value but the surrogates, one string each.
CHARS = [chr(c) for c in range(0x110000) if not 0xD800 <= c <= 0xDFFF]


def mapped(name):
    return Expression("$map($, $%s)" % name).evaluate(CHARS)


@pytest.mark.skipif(sys.version_info[:2] != (3, 11), reason="the exemptions are those of Python 3.11's tables")
def test_case_mappings_agree_with_python():
    upper, lower = mapped("uppercase"), mapped("lowercase")
    differ = {c for c, u, l in zip(CHARS, upper, lower) if u != c.upper() or l != c.lower()}
    capitals = {c for c in differ if lower[CHARS.index(c)] != c and c.lower() == c}
    smalls = {c for c in differ if c not in capitals}
    assert len(capitals) == 55
    assert differ == capitals | smalls
    for capital in capitals:
        small = lower[CHARS.index(capital)]
        assert len(small) == 1 and upper[CHARS.index(small)] == capital
        assert small in smalls
    assert len(smalls) == 55
    # Every pair is new to Python's tables: neither letter maps there.
    assert all(c.upper() == c and c.lower() == c for c in smalls)
    assert unicodedata.unidata_version.startswith("14.")
