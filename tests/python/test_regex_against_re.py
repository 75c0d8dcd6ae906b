"""The regex engine, through the language's regex values, against Python's `re` over random
patterns of the syntax both share (literals, classes, `.`, groups, alternation, greedy and lazy
quantifiers with counts, anchors, word boundaries, lookahead, fixed-width lookbehind,
back-references) and random subjects over a small alphabet: the same match or none, the same span,
the same groups, searched from the start and from a later position.

Both engines backtrack and prefer the same way, but a few rules differ on purpose, and the
generator keeps away from exactly those (see `Gen`). The run is bounded by time (a few seconds;
QIVRA_REGEX_DIFF_SECONDS sets it); each pattern comes from the run's seed and its number, which a
failure prints, so that QIVRA_REGEX_DIFF_SEED=<seed> QIVRA_REGEX_DIFF_CASE=<number> replays it."""

import os
import random
import re
import signal
import time

from helpers import SANITIZED
from qivra import Expression, QivraError

SECONDS = float(os.environ.get("QIVRA_REGEX_DIFF_SECONDS", "4" if SANITIZED else "8"))

# Subjects are drawn from these; line feed is the only line terminator, on which `.`, `^` and `$`
# (under m) agree in both (ours also stops at U+000D, U+2028 and U+2029). Word characters, digits,
# word boundaries and case folding under i are ASCII in ours, so `re` runs with ASCII; the
# characters beyond ASCII here have no case and are neither word characters nor spaces in either
# engine: two, three and four bytes long (the emoji counts two UTF-16 units in our positions).
ALPHABET = "ab1 A\n\u00b7\u20ac\U0001F600"
LITERALS = ["a", "b", "c", "A", "1", " ", "\\n", "\\.", "-", "\u20ac", "\U0001F600", "\u00b7"]
CLASSES = ["[ab]", "[^a]", "[a-c]", "[^\\n]", "[ 1]", "[^ab1]", "[A-Z]", "[\\d ]", "\\d", "\\D", "\\w",
           "\\W", "\\s", "\\S", "[\\w\\n]", "[^\\s]", "[\u20ac\U0001F600]", "[^\u20aca]", "[\u00a0-\U0001F600]"]


class Node:
    """A generated piece of pattern, in both syntaxes, with what the restrictions need to know."""

    __slots__ = ("js", "py", "atom", "nullable", "el1", "groups", "sure", "width")

    def __init__(self, js, py, *, atom=False, nullable=False, el1=True, groups=(), sure=(), width=None):
        self.js, self.py = js, py
        self.atom = atom            # takes a quantifier as it is
        self.nullable = nullable    # can match the empty text
        # At most one way to match empty, tried after every way that consumes (always so when the
        # piece cannot match empty).
        self.el1 = el1 or not nullable
        self.groups = frozenset(groups)  # capture groups inside
        self.sure = frozenset(sure)      # groups certainly set whenever the piece has matched
        self.width = width          # the one length it matches, or None


def wrap(n):
    return n if n.atom else Node("(?:" + n.js + ")", "(?:" + n.py + ")", atom=True, nullable=n.nullable,
                                 el1=n.el1, groups=n.groups, sure=n.sure, width=n.width)


class Ctx:
    """Where the generator stands: `loops` (how many loop bodies it is in), `sure` (every iteration of
    the innermost loop that matches passes here), `behind` (inside a lookbehind, where `re` wants one
    fixed width), `avail` (groups certainly set and closed here: the back-reference targets), `around`
    (the groups open at this point, whose references match empty)."""

    __slots__ = ("loops", "sure", "behind", "avail", "around")

    def __init__(self, loops=0, sure=True, behind=False, avail=(), around=()):
        self.loops, self.sure, self.behind = loops, sure, behind
        self.avail, self.around = tuple(avail), tuple(around)

    def but(self, **kw):
        c = Ctx(self.loops, self.sure, self.behind, self.avail, self.around)
        for k, v in kw.items():
            setattr(c, k, v)
        return c

    def groups_ok(self):
        return not self.loops or self.sure


class Gen:
    """Random patterns on which both engines must agree. The restrictions, each a rule in which
    this engine and `re` differ on purpose:
    - A loop clears the captures of its body at each iteration; `re` keeps those of earlier
      iterations. So a capture group inside a loop stands only where every iteration that matches
      sets it (no alternation and no optional loop between it and the loop).
    - An iteration beyond the minimum that matches empty is rejected here, and the loop leaves
      before it; `re` accepts it and then stops iterating. Both then try what follows at the same
      position, but `re` keeps the captures of the empty iteration, and it tries what follows
      before the body's later ways of matching. So a loop with optional iterations over a body
      that can match empty holds no capture group, and when it is greedy, the body has at most one
      way to match empty, tried last (`el1`).
    - A back-reference to a group without a value matches empty here and fails in `re`; it names
      only a group that is certainly set (`avail`), never one inside a lookbehind's body.
    - A back-reference inside the group it names matches empty here: the group has no value until
      it closes (and an enclosing loop clears it at each iteration before it opens again); `re`
      refuses it. It stands anywhere inside its group, lookbehinds included, and `re` gets `(?:)`.
    - A lookbehind matches its body right to left here, so a group repeated inside one keeps its
      leftmost capture, where `re` keeps the rightmost; `re` also takes only fixed-width bodies.
      Lookbehinds therefore hold fixed-width bodies without groups under quantifiers.
    - `$` outside m is written `\\Z` for `re`, whose `$` also matches before a final line feed."""

    def __init__(self, rng, multiline):
        self.rng = rng
        self.multiline = multiline
        self.next_group = 1
        self.names = 0
        self.name_of = {}  # group number -> name, for the named groups

    def pattern(self):
        return self.alt(Ctx(), 0)

    # Any piece.
    def alt(self, ctx, depth):
        r = self.rng
        if ctx.behind:
            return self.fixed(ctx, r.randint(0, 3), depth)
        if depth < 3 and r.random() < 0.25:
            branches = [self.cat(ctx.but(sure=False), depth + 1) for _ in range(r.randint(2, 3))]
            return Node("|".join(b.js for b in branches), "|".join(b.py for b in branches),
                        nullable=any(b.nullable for b in branches),
                        el1=all(not b.nullable for b in branches[:-1]) and branches[-1].el1,
                        groups=frozenset().union(*(b.groups for b in branches)),
                        width=branches[0].width if len({b.width for b in branches}) == 1 else None)
        return self.cat(ctx, depth)

    def cat(self, ctx, depth):
        r = self.rng
        items = []
        avail = list(ctx.avail)
        for _ in range(r.randint(1, 4 if depth < 2 else 2)):
            n = self.term(ctx.but(avail=avail), depth)
            items.append(n)
            avail += sorted(n.sure)
        return Node("".join(n.js for n in items), "".join(n.py for n in items),
                    atom=len(items) == 1 and items[0].atom, nullable=all(n.nullable for n in items),
                    el1=all(n.el1 for n in items), groups=frozenset().union(*(n.groups for n in items)),
                    sure=frozenset().union(*(n.sure for n in items)),
                    width=None if any(n.width is None for n in items) else sum(n.width for n in items))

    def term(self, ctx, depth):
        r = self.rng
        k = r.random()
        if depth >= 4 or k < 0.3:
            return self.leaf(ctx)
        if k < 0.45:
            return self.group(ctx, depth)
        if k < 0.8:
            # Three loops deep at most: `re` takes exponential time on deeper nests over some texts.
            return self.loop(ctx, depth) if ctx.loops < 3 else self.group(ctx, depth)
        if k < 0.9:
            return self.lookahead(ctx, depth)
        return self.lookbehind(ctx, depth)

    def leaf(self, ctx):
        r = self.rng
        k = r.random()
        if k < 0.45:
            c = r.choice(LITERALS)
            return Node(c, c, atom=True, width=1)
        if k < 0.7:
            c = r.choice(CLASSES)
            return Node(c, c, atom=True, width=1)
        if k < 0.8:
            return Node(".", ".", atom=True, width=1)
        if k < 0.9 and (ctx.around or (ctx.avail and not ctx.behind)):
            g = r.choice(ctx.around + (() if ctx.behind else tuple(ctx.avail)))
            return self.backref(g, g in ctx.around)
        a = r.choice(["^", "$", "\\b", "\\B"])
        py = "\\Z" if a == "$" and not self.multiline else a
        return Node(a, py, nullable=True, width=0)

    def backref(self, g, inside):
        """A reference to group `g`, by number or by name; to `re` an empty group when it stands
        `inside` the group."""
        name = self.name_of.get(g)
        if name and self.rng.random() < 0.5:
            js, py = "\\k<%s>" % name, "(?P=%s)" % name
        else:
            js = py = "\\%d" % g
        return Node("(?:" + js + ")", "(?:)" if inside else "(?:" + py + ")", atom=True, nullable=True,
                    width=0 if inside else None)

    def group(self, ctx, depth, inner=None):
        """A group around `inner(ctx)` (any piece when not given): capturing where groups may stand,
        numbered before its contents as the opening parentheses count."""
        r = self.rng
        make = inner or (lambda c: self.alt(c, depth + 1))
        if not ctx.groups_ok() or r.random() < 0.3:
            b = make(ctx)
            return Node("(?:" + b.js + ")", "(?:" + b.py + ")", atom=True, nullable=b.nullable, el1=b.el1,
                        groups=b.groups, sure=b.sure, width=b.width)
        g = self.next_group
        self.next_group += 1
        if r.random() < 0.2:
            self.names += 1
            self.name_of[g] = "n%d" % self.names
            js, py = "(?<n%d>" % self.names, "(?P<n%d>" % self.names
        else:
            js = py = "("
        b = make(ctx.but(around=ctx.around + (g,)))
        return Node(js + b.js + ")", py + b.py + ")", atom=True, nullable=b.nullable, el1=b.el1,
                    groups=b.groups | {g}, sure=b.sure | {g}, width=b.width)

    def quantifier(self):
        r = self.rng
        k = r.random()
        if k < 0.2:
            lo, hi, q = 0, None, "*"
        elif k < 0.4:
            lo, hi, q = 1, None, "+"
        elif k < 0.55:
            lo, hi, q = 0, 1, "?"
        elif k < 0.7:
            lo = r.randint(0, 3)
            hi, q = lo, "{%d}" % lo
        elif k < 0.8:
            lo = r.randint(0, 2)
            hi, q = None, "{%d,}" % lo
        else:
            lo = r.randint(0, 2)
            hi = lo + r.randint(0, 3)
            q = "{%d,%d}" % (lo, hi)
        return lo, hi, q

    def loop(self, ctx, depth):
        r = self.rng
        lo, hi, q = self.quantifier()
        # The body's groups are enclosed by this loop, reset at each of its iterations; relative to
        # an enclosing loop they are set in each of its iterations only when this one must run.
        body_ctx = ctx.but(loops=ctx.loops + 1, sure=(not ctx.loops or (ctx.sure and lo >= 1)))
        body = wrap(self.alt(body_ctx, depth + 1) if r.random() < 0.5 else self.term(body_ctx, depth + 1))
        greedy = r.random() < 0.65
        if hi != lo and body.nullable and (body.groups or (greedy and not body.el1)):
            lo = hi = r.randint(0, 2)
            q = "{%d}" % lo
        lazy = "" if greedy else "?"
        if hi == lo:
            width = None if body.width is None else body.width * lo
        else:
            width = None
        # A piece that must run at least once keeps the groups it certainly sets.
        return Node(body.js + q + lazy, body.py + q + lazy, nullable=lo == 0 or body.nullable,
                    el1=body.el1 and (greedy or hi == lo),
                    groups=body.groups, sure=body.sure if lo >= 1 else frozenset(), width=width)

    def lookahead(self, ctx, depth):
        r = self.rng
        negate = r.random() < 0.4
        # Groups inside a negative lookahead never keep a value, in either engine.
        b = self.alt(ctx.but(behind=False), depth + 1)
        op = "(?!" if negate else "(?="
        return Node(op + b.js + ")", op + b.py + ")", nullable=True, groups=b.groups,
                    sure=frozenset() if negate else b.sure, width=0)

    def lookbehind(self, ctx, depth):
        r = self.rng
        negate = r.random() < 0.4
        b = self.fixed(ctx.but(behind=True), r.randint(0, 3), depth + 1)
        op = "(?<!" if negate else "(?<="
        return Node(op + b.js + ")", op + b.py + ")", nullable=True, groups=b.groups,
                    sure=frozenset() if negate else b.sure, width=0)

    def zero_width(self, ctx, depth):
        r = self.rng
        k = r.random()
        if depth < 4 and k < 0.25:
            return self.lookahead(ctx.but(behind=False), depth + 1)
        if depth < 4 and k < 0.35:
            return self.lookbehind(ctx, depth + 1)
        if ctx.around and k < 0.5:
            return self.backref(r.choice(ctx.around), True)
        a = r.choice(["^", "$", "\\b", "\\B"])
        return Node(a, "\\Z" if a == "$" and not self.multiline else a, nullable=True, width=0)

    # A piece of exactly `w` characters, for lookbehinds.
    def fixed(self, ctx, w, depth):
        r = self.rng
        items = []
        left = w
        while len(items) < 6:
            k = r.random()
            if left == 0:
                if k < 0.7:
                    break
                items.append(self.zero_width(ctx, depth))
            elif depth >= 4 or k < 0.55:
                c = r.choice(LITERALS + CLASSES + ["."])
                items.append(Node(c, c, atom=True, width=1))
                left -= 1
            elif k < 0.7:
                part = r.randint(1, left)

                def inner(c):
                    count = r.randint(1, 3)
                    bs = [self.fixed(c.but(sure=c.sure and count == 1), part, depth + 1) for _ in range(count)]
                    return Node("|".join(b.js for b in bs), "|".join(b.py for b in bs),
                                groups=frozenset().union(*(b.groups for b in bs)),
                                sure=bs[0].sure if count == 1 else (), width=part)

                items.append(self.group(ctx, depth, inner))
                left -= part
            elif k < 0.85:
                # The body holds no capture group: inside a loop without `sure`, groups are plain.
                part = r.randint(1, left)
                reps = r.randint(0, left // part)
                body = wrap(self.fixed(ctx.but(loops=ctx.loops + 1, sure=False), part, depth + 1))
                items.append(Node(body.js + "{%d}" % reps, body.py + "{%d}" % reps, nullable=reps == 0,
                                  width=part * reps))
                left -= part * reps
            else:
                items.append(self.zero_width(ctx, depth))
        if left:
            c = r.choice(LITERALS)
            items.append(Node(c * left, c * left, width=left))
        return Node("".join(n.js for n in items), "".join(n.py for n in items), nullable=w == 0,
                    groups=frozenset().union(*(n.groups for n in items)),
                    sure=frozenset().union(*(n.sure for n in items)), width=w)


def one_case(seed, number):
    """The pattern, flags and searches of one case, from the run's seed and the case's number."""
    rng = random.Random(seed * 1_000_003 + number)
    flags = rng.choice(["", "", "i", "m", "im"])
    gen = Gen(rng, "m" in flags)
    node = gen.pattern()
    searches = []
    # `re`'s \B never matches in the empty text; ours holds there (no word character on either side).
    shortest = 1 if "\\B" in node.js else 0
    for _ in range(12):
        s = "".join(rng.choice(ALPHABET) for _ in range(rng.randint(shortest, 8)))
        searches.append([s, 0 if rng.random() < 0.7 else rng.randint(0, len(s))])
    return node.js, node.py, flags, searches


def utf16(s, i):
    """The UTF-16 position of character position `i` in `s`."""
    return i + sum(1 for c in s[:i] if ord(c) > 0xFFFF)


def ours(js, flags, searches):
    e = Expression('$map($cs, function($c){ {"m": /%s/%s($c[0], $c[1])} })' % (js, flags))
    got = e.evaluate(None, {"cs": [[s, utf16(s, p)] for s, p in searches]}, timeout=30)
    out = []
    for r in got:
        m = r.get("m")
        out.append(None if m is None else ((m["start"], m["end"]), tuple(m["groups"])))
    return out


class Slow(Exception):
    pass


def stop_slow_search(*_):
    raise Slow()


def theirs(py, flags, searches):
    """`re`'s answers, or Slow: on some nests of loops that can match empty it takes exponential
    time where ours, rejecting empty iterations, does not; such a case is left out."""
    f = re.ASCII | (re.I if "i" in flags else 0) | (re.M if "m" in flags else 0)
    rx = re.compile(py, f)
    out = []
    previous = signal.signal(signal.SIGALRM, stop_slow_search)
    signal.setitimer(signal.ITIMER_REAL, 0.5)
    try:
        for s, p in searches:
            m = rx.search(s, p)
            out.append(None if m is None else ((utf16(s, m.start()), utf16(s, m.end())), m.groups()))
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    return out


def check(seed, number):
    """Compares one case; gives False when `re` refuses the pattern or is too slow (then nothing is
    compared)."""
    js, py, flags, searches = one_case(seed, number)
    try:
        want = theirs(py, flags, searches)
    except (re.error, Slow):
        return False
    where = "seed %d case %d: /%s/%s (re: %r)" % (seed, number, js, flags, py)
    try:
        got = ours(js, flags, searches)
    except QivraError as e:
        raise AssertionError("%s: %s %s" % (where, e.code, e)) from None
    for (s, p), g, w in zip(searches, got, want):
        assert g == w, "%s on %r from %d: ours %r, re %r\nreplay: QIVRA_REGEX_DIFF_SEED=%d QIVRA_REGEX_DIFF_CASE=%d" % (
            where, s, p, g, w, seed, number)
    return True


def test_random_patterns_match_as_re_does():
    seed = int(os.environ.get("QIVRA_REGEX_DIFF_SEED", random.randrange(1 << 32)))
    only = os.environ.get("QIVRA_REGEX_DIFF_CASE")
    if only is not None:
        assert check(seed, int(only)), "re refuses the pattern of this case"
        return
    end = time.monotonic() + SECONDS
    number = compared = 0
    while time.monotonic() < end:
        compared += check(seed, number)
        number += 1
    # Most generated patterns are valid for `re` as well; if not, the generator has drifted.
    assert compared > 0.9 * number, (seed, compared, number)
