"""The training run of the profile-guided wheel build (scripts/wheel): the shapes of bench/shapes.py
and the README's, made small, on every road, so that the profile says which code is hot where users
spend their time. Code it never reaches is still optimised as usual (-fprofile-partial-training);
what it runs is laid out together and its branches ordered by what it saw.

    python3 bench/train.py

Runs in well under a minute: the profile needs the proportions of the work, not long runs.
"""

import json

from qivra import Document, Expression


def orders(n):
    return {"orders": [{"id": "A-%d" % i, "total": (i * 37) % 200 + 0.5, "q": i % 10,
                        "items": ["tent", "lamp", "mug"][: 1 + i % 3]} for i in range(n)]}


def records(n):
    cities = ["Lyon", "Porto", "Malmö", "Kraków"]
    return [{"id": i, "name": "n%d" % i, "qty": i % 7, "price": round(i * 0.37, 2), "city": cities[i % 4],
             "paid": i % 3 == 0, "tags": ["a", "b"][: i % 3]} for i in range(n)]


def identity(x):
    return x


ORDERS = orders(5_000)
RECORDS = records(2_000)
RULES = {"items": [{"r": "a > %d ? 1 : 0" % (j % 50), "a": j} for j in range(2_000)]}

# (expression, input, bindings, evaluations)
WORK = [
    ("orders[total > 100].id", ORDERS, None, 40),
    ("orders[total > 10 and q < 5].(total * q + 1)", ORDERS, None, 40),
    ("$sum(orders.(total * q))", ORDERS, None, 40),
    ('orders.{"id": id, "n": $count(items)}', ORDERS, None, 20),
    ("$length(a)", {"a": "abc"}, None, 20_000),
    ("orders^(>total)[[0..9]].id", ORDERS, None, 10),
    ("orders{$string(q): $sum(total)}", ORDERS, None, 10),
    ("$count($keys($))", RECORDS, None, 20),
    ("$count($.*)", RECORDS, None, 20),
    ("$count($.$each(function($v, $k){ $k }))", RECORDS, None, 10),
    ('$[city = "Lyon" and paid].{"name": $uppercase(name), "cost": price * qty}', RECORDS, None, 20),
    ('$join($map($[qty > 3].name, function($n){ $substringAfter($n, "n") & "-" }), ",")', RECORDS, None, 20),
    ('$count($[$contains(name, /n1[0-9]+/)])', RECORDS, None, 10),
    ("$count($filter($, function($r){ $r.price > 100 }))", RECORDS, None, 20),
    ('$count($[$ = "x"])', ["s%d" % i for i in range(20_000)], None, 10),
    ("$count([1..30000].($a := $; $a))", None, None, 10),
    ("($f := function($x){ $x }; $count([1..30000].$f($)))", None, None, 10),
    ("$reduce([1..30000], function($a, $v){ $a + $v })", None, None, 10),
    ("($loop := function($n, $acc){ $n = 0 ? $acc : $loop($n - 1, $acc + 1) }; $loop(30000, 0))", None, None, 10),
    ("($fib := function($n){ $n < 2 ? $n : $fib($n - 1) + $fib($n - 2) }; $fib(18))", None, None, 10),
    ("$sum([1..30000].($x := $; $y := $x * 2; $y + 1))", None, None, 10),
    ("$count([1..30000].$h($))", None, {"h": identity}, 10),
    ("$sum(items.$eval(r, $))", RULES, None, 10),
    ("$sum([1..3000].$eval($string($) & ' + 1'))", None, None, 5),
    ("items.{'l': long}", {"items": [{"long": "é" * 300 + str(i)} for i in range(2_000)]}, None, 10),
    ("$string(orders[[0..99]])", ORDERS, None, 20),
    # Closures that outlive their scope, and cycles of closures freed as the evaluation runs.
    ("($c := $reduce([1..10000], function($acc, $v){ [function(){ $acc }] }, []); $count($c))", None, None, 5),
    ("$count($map([1..10000].{'id': $}, function($it){ {'id': $it.id, 'get': function(){ $it.id }} }))", None, None, 5),
    ("($mk := function($o){ function($y){ $o.a + $y } }; $fs := [1..10000].$mk({'a': $}); "
     "$sum($map($fs, function($f){ $f(1) })))", None, None, 5),
    ("$count([1..3000].($a := [1..20].function(){$}; $a[0]))", None, None, 5),
    ("($mk := function($a){ function(){ $a } }; $count([1..10000].( $mk([1,2,3]) )))", None, None, 5),
    ("($c := $reduce([1..500], function($acc, $i){ $append($acc, function(){ $i }) }, []); $count($c))", None, None, 5),
    ("($r := function($n, $acc){ $n = 0 ? $acc : ($x := $n; $r($n - 1, [$acc, function(){$x}])) }; "
     "$count($r(1000, [])))", None, None, 5),
    ("$sum([1..20000].($h := ( $sq := function($x){ $x * $x }; $sq ); $g := function(){ $h(2) }; $g()))", None, None, 2),
    ("$sum([1..20000].($o := ( $sq := function($x){ $x * $x }; {'sq': $sq} ); $o.sq(2)))", None, None, 2),
    ("$sum($map([1..20000], function($i){ ($mk := function(){ ($g := function(){ $g }; $g) }; $h := $mk(); 1) }))",
     None, None, 2),
]


def main():
    for text, data, bindings, count in WORK:
        e = Expression(text)
        for _ in range(count):
            e.evaluate(data, bindings)
        # The other roads, less often: JSON text in and out, and a document converted once.
        text_in = json.dumps(data) if data is not None else None
        document = Document(data)
        for _ in range(max(1, count // 4)):
            e.evaluate_json(text_in, bindings)
            e.evaluate_document(document, bindings)


if __name__ == "__main__":
    main()
