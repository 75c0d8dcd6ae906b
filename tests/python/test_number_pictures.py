"""$formatNumber with exponent pictures against a model built on Python's decimal: the mantissa keeps
exactly the integer digits the picture asks for, also where rounding carries it up to the next power
of ten."""

import random
from decimal import ROUND_HALF_EVEN, Decimal

import pytest

from qivra import Expression

FORMAT_ALL = Expression("$map($values, function($v) { $formatNumber($v, $picture) })")


def model(value, integer_digits, fraction_digits, exponent_digits):
    """The text of `value` for a picture of `integer_digits` zeros, a point and `fraction_digits`
    zeros (when there are any), and an exponent of `exponent_digits` zeros, from the
    exact value of the float. None when the mantissa lies too near a rounding tie for the float
    arithmetic that scales it to be sure of the side."""
    d = Decimal(value)
    sign = "-" if d < 0 else ""
    d = abs(d)
    step = Decimal(1).scaleb(-fraction_digits)
    if d == 0:
        exponent, mantissa = 0, Decimal(0)
    else:
        exponent = d.adjusted() - (integer_digits - 1)
        exact = d.scaleb(-exponent)
        scaled = exact.scaleb(fraction_digits)
        near = max(Decimal("1e-9"), scaled * Decimal("1e-12"))
        if abs(scaled - int(scaled) - Decimal("0.5")) < near:
            return None
        mantissa = exact.quantize(step, rounding=ROUND_HALF_EVEN)
        if mantissa >= Decimal(10) ** integer_digits:
            mantissa = Decimal(10) ** (integer_digits - 1)
            exponent += 1
    whole, _, fraction = f"{mantissa.quantize(step):f}".partition(".")
    text = whole.lstrip("0").rjust(integer_digits, "0")
    if fraction_digits:
        text += "." + fraction
    exponent_text = str(abs(exponent)).rjust(exponent_digits, "0")
    return f"{sign}{text}e{'-' if exponent < 0 else ''}{exponent_text}"


PICTURES = [(1, 2, 1), (1, 1, 1), (2, 3, 1), (1, 0, 1), (3, 1, 2), (1, 5, 1), (2, 0, 3)]


def picture_text(integer_digits, fraction_digits, exponent_digits):
    text = "0" * integer_digits
    if fraction_digits:
        text += "." + "0" * fraction_digits
    return text + "e" + "0" * exponent_digits


def random_values(rng, count):
    values = [0.0, 5e-324, 1e-320, 2.2250738585072014e-308, 1.7976931348623157e308, 1e23, 9.999, 99999, 10, 100]
    while len(values) < count:
        pick = rng.random()
        if pick < 0.4:
            # Runs of nines, which rounding carries to the next power of ten.
            digits = "9" * rng.randint(1, 17) + rng.choice(["", "5", "6", "49", "51"])
        else:
            digits = str(rng.randint(1, 10 ** rng.randint(1, 17)))
        value = float(f"0.{digits}e{rng.randint(-320, 308)}")
        if value != 0 and value != float("inf"):
            values.append(-value if rng.random() < 0.3 else value)
    return values


@pytest.mark.parametrize("integer_digits, fraction_digits, exponent_digits", PICTURES)
def test_exponent_pictures_agree_with_decimal(integer_digits, fraction_digits, exponent_digits):
    rng = random.Random(integer_digits * 100 + fraction_digits * 10 + exponent_digits)
    picture = picture_text(integer_digits, fraction_digits, exponent_digits)
    values = random_values(rng, 3000)
    got = FORMAT_ALL.evaluate(None, {"values": values, "picture": picture})
    checked = 0
    for value, text in zip(values, got):
        want = model(value, integer_digits, fraction_digits, exponent_digits)
        if want is None:
            continue
        checked += 1
        assert text == want, (value, picture)
    assert checked > 2500
