"""$formatNumber with exponent pictures against a model written from the rules, in Python's floats and
decimal: the exponent is chosen by scaling the float before rounding and is never revisited, so a
mantissa that rounding carries up to the next power of ten keeps its extra integer digit (9.999 with
'0.00e0' is 10.00e0)."""

import itertools
import math
import random
from decimal import ROUND_HALF_UP, Decimal

import pytest

from qivra import Expression

FORMAT = Expression("$formatNumber($v, $picture)")
FORMAT_ALL = Expression("$map($values, function($v) { $formatNumber($v, $picture) })")


class Picture:
    """An exponent picture of optional then mandatory integer digits, an optional decimal point,
    mandatory then optional fraction digits and mandatory exponent digits, with its sizes."""

    def __init__(self, hashes, zeros, point, fraction_zeros, fraction_hashes, exponent_digits):
        self.text = "#" * hashes + "0" * zeros
        if point:
            self.text += "." + "0" * fraction_zeros + "#" * fraction_hashes
        self.text += "e" + "0" * exponent_digits
        self.point = point
        self.scaling = zeros
        self.min_integer = zeros
        self.max_fraction = fraction_zeros + fraction_hashes
        self.min_fraction = fraction_zeros
        if self.min_integer == 0 and self.max_fraction == 0:
            self.min_fraction = self.max_fraction = 1
        if self.min_integer == 0 and hashes:
            self.min_integer = 1
        if self.min_integer == 0 and self.min_fraction == 0:
            self.min_fraction = 1
        self.min_exponent = exponent_digits


def power_of_ten(k):
    return 10.0**k if k >= 0 else 1 / 10.0**-k


def shift(v, k):
    """v times 10^k, moved on v's shortest decimal text and read back as the nearest float."""
    return float(Decimal(repr(v)).scaleb(k))


def model(value, picture):
    sign = "-" if value < 0 else ""
    x = abs(value)
    # The exponent, fixed here on the float: the mantissa ends up in [10^(s-1), 10^s].
    e = 0
    if x != 0:
        low, high = power_of_ten(picture.scaling - 1), power_of_ten(picture.scaling)
        while low > x:
            x *= 10
            e -= 1
        while x > high:
            x /= 10
            e += 1
    # Half to even at max_fraction places of the decimal text; Python's round() of a float is that.
    n = picture.max_fraction
    r = shift(float(round(shift(x, n))), -n) if n else float(round(x))
    # The fixed-point text of the exact binary value, an exact tie going away from zero.
    digits = f"{Decimal(r).quantize(Decimal(1).scaleb(-n), rounding=ROUND_HALF_UP):f}"
    if "." not in digits:
        digits += "."
    digits = digits.strip("0")
    point = digits.index(".")
    fraction = len(digits) - point - 1
    digits = "0" * max(0, picture.min_integer - point) + digits + "0" * max(0, picture.min_fraction - fraction)
    if not picture.point or digits.endswith("."):
        digits = digits[:-1]
    exponent = str(abs(e)).rjust(picture.min_exponent, "0")
    return f"{sign}{digits}e{'-' if e < 0 else ''}{exponent}"


# The rules' own examples, and mantissas that rounding carries to 10^s, which keep the digit.
ANCHORS = [
    (1234.5678, "00.000e0", "12.346e2"),
    (0.234, "0.0e0", "2.3e-1"),
    (0.234, "#.00e0", "0.23e0"),
    (0.123, ".00e0", ".12e0"),
    (9.999, "0.00e0", "10.00e0"),
    (0.99999999, "0.0e0", "10.0e-1"),
    (0.99999999, ".#e0", "1.0e0"),
    (0.99999999, "#.#e0", "1e0"),
    (10, "0.00e0", "10.00e0"),
    (99999, "0.0e0", "10.0e4"),
    (-999.96, "00.0e0", "-100.0e1"),
    (9.6, "0e0", "10e0"),
    (0, ".0#e00", ".0e00"),
]


def parse(text):
    """The Picture for the picture text `text` (of the shape Picture builds)."""
    mantissa, _, exponent = text.partition("e")
    integer, point, fraction = mantissa.partition(".")
    return Picture(
        integer.count("#"),
        integer.count("0"),
        bool(point),
        fraction.count("0"),
        fraction.count("#"),
        len(exponent),
    )


@pytest.mark.parametrize("value, text, want", ANCHORS)
def test_model_and_product_give_the_examples(value, text, want):
    picture = parse(text)
    assert picture.text == text
    assert model(value, picture) == want
    assert FORMAT.evaluate(None, {"v": value, "picture": text}) == want


def pictures():
    """Every picture of up to two optional and three mandatory digits on either side. Left out:
    those with neither mandatory integer digits nor a point ('#e0'), which the case table pins."""
    found = []
    for hashes, zeros, point, fraction_zeros, fraction_hashes in itertools.product(
        range(3), range(4), (False, True), range(4), range(3)
    ):
        if not point and (fraction_zeros or fraction_hashes or zeros == 0):
            continue
        if hashes + zeros + fraction_zeros + fraction_hashes == 0:
            continue
        found.append(Picture(hashes, zeros, point, fraction_zeros, fraction_hashes, 1 + (hashes + zeros) % 3))
    return found


def random_values(rng, count):
    values = [0.0, -0.0, 5e-324, 1e-320, 2.2250738585072014e-308, 1.7976931348623157e308, 1e23, 9.999, 0.99999999]
    values += [99999, 10, 100, 0.1, 1]
    while len(values) < count:
        pick = rng.random()
        if pick < 0.4:
            # Runs of nines, which rounding carries to the next power of ten.
            digits = "9" * rng.randint(1, 17) + rng.choice(["", "5", "6", "49", "51"])
        elif pick < 0.5:
            # Powers of ten, where scaling may leave the mantissa at 10^s.
            digits = "1"
        else:
            digits = str(rng.randint(1, 10 ** rng.randint(1, 17)))
        value = float(f"0.{digits}e{rng.randint(-320, 308)}")
        if value != 0 and not math.isinf(value):
            values.append(-value if rng.random() < 0.3 else value)
    return values


def test_exponent_pictures_agree_with_the_model():
    rng = random.Random(38)
    for picture in pictures():
        values = random_values(rng, 400)
        got = FORMAT_ALL.evaluate(None, {"values": values, "picture": picture.text})
        for value, text in zip(values, got):
            assert text == model(value, picture), (value, picture.text)
