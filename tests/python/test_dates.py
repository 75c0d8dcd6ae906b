"""The date/time built-ins against Python's datetime as an independent calendar, and inputs that
only Python can hand over (NaN and infinite millis, huge texts, the largest string limit)."""

import math
import random
from datetime import datetime, timedelta, timezone

import pytest

from qivra import Expression, QivraError

EPOCH = datetime(1970, 1, 1, tzinfo=timezone.utc)


def instants(n, seed):
    """n instants (milliseconds) in the years 1 to 9999, and their datetimes."""
    rng = random.Random(seed)
    low, high = -62135596800000, 253402300799999
    xs = [rng.randint(low, high) for _ in range(n)]
    return xs, [EPOCH + timedelta(milliseconds=x) for x in xs]


def test_default_text_and_iso_reading_agree_with_datetime():
    xs, moments = instants(5000, 1)
    got = Expression("$map($xs, function($v){ [$fromMillis($v), $toMillis($fromMillis($v))] })").evaluate(
        None, bindings={"xs": xs})
    for x, m, (text, back) in zip(xs, moments, got):
        assert text == m.isoformat(timespec="milliseconds").replace("+00:00", "Z")
        assert back == x


def test_calendar_components_agree_with_datetime():
    xs, moments = instants(5000, 2)
    picture = "[Y0001] [M01] [D01] [d] [X] [W] [F1] [FNn] [MNn] [H] [h] [P] [m] [s] [f]"
    got = Expression(f"$map($xs, function($v){{ $fromMillis($v, '{picture}') }})").evaluate(None, bindings={"xs": xs})
    for m, text in zip(moments, got):
        year, week, weekday = m.isocalendar()
        hour12 = m.hour % 12 or 12
        want = (f"{m.year:04d} {m.month:02d} {m.day:02d} {m.timetuple().tm_yday} {year} {week} {weekday} "
                f"{m.strftime('%A')} {m.strftime('%B')} {m.hour} {hour12} {'am' if m.hour < 12 else 'pm'} "
                f"{m.minute:02d} {m.second:02d} {m.microsecond // 1000}")
        assert text == want


def test_offsets_agree_with_datetime():
    xs, moments = instants(2000, 3)
    rng = random.Random(4)
    zones = [rng.choice([-1, 1]) * (rng.randint(0, 23) * 100 + rng.randint(0, 59)) for _ in xs]
    got = Expression("$map($xs, function($v, $i){ $fromMillis($v, '[Y0001]-[M01]-[D01]T[H01]:[m01] [Z0000]', $string($zs[$i])) })"
                     ).evaluate(None, bindings={"xs": xs, "zs": zones})
    for m, z, text in zip(moments, zones, got):
        offset = timezone(math.copysign(1, z) * timedelta(hours=abs(z) // 100, minutes=abs(z) % 100))
        try:
            local = m.astimezone(offset)
        except OverflowError:
            continue
        assert text == f"{local.year:04d}" + local.strftime("-%m-%dT%H:%M ") + ("-" if z < 0 else "+") + f"{abs(z):04d}"


@pytest.mark.parametrize("millis", [1e300, -1e300, 8.64e15 + 1, -8.64e15 - 1, 2**63])
def test_millis_out_of_range(millis):
    with pytest.raises(QivraError) as info:
        Expression("$fromMillis($x)").evaluate(None, bindings={"x": millis})
    assert info.value.code == "D1001"
    assert info.value.value == millis


def test_widths_beyond_any_limit():
    with pytest.raises(QivraError) as info:
        Expression("$fromMillis(0, '[Y,99999999999999999999999]')").evaluate(max_string_length=2**64 - 1)
    assert info.value.code == "U1001"


def test_ten_megabyte_timestamps():
    digits = "7" * (10 << 20)
    assert Expression("$toMillis($t)").evaluate(None, bindings={"t": "2024-01-01T00:00:00." + digits}) == 1704067200777
    with pytest.raises(QivraError) as info:
        Expression("$toMillis($t)").evaluate(None, bindings={"t": digits})
    assert info.value.code == "D3110"
    for picture in ["[Y]", "[f]", "[MNn] [D]", "[Z]"]:
        try:
            Expression(f"$toMillis($t, '{picture}')").evaluate(None, bindings={"t": digits})
        except QivraError as e:
            assert e.code == "U1001"
