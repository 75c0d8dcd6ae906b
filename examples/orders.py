"""Queries over a small order book: compile each expression once, evaluate it against live Python
data. Run it after installing the package: python3 examples/orders.py"""

import json

from qivra import Expression

orders = {
    "store": "Northwind Outfitters",
    "orders": [
        {
            "id": "A-1001",
            "placed": "2024-05-02",
            "status": "shipped",
            "customer": {"name": "Ada Park", "tier": "gold", "address": {"city": "Lyon", "country": "FR"}},
            "items": [
                {"sku": "TENT-2P", "name": "Two-person tent", "price": 189.0, "quantity": 1},
                {"sku": "LAMP-01", "name": "Camp lamp", "price": 24.5, "quantity": 2},
            ],
        },
        {
            "id": "A-1002",
            "placed": "2024-05-03",
            "status": "pending",
            "customer": {"name": "Bruno Silva", "tier": "standard", "address": {"city": "Porto", "country": "PT"}},
            "items": [{"sku": "BOOT-42", "name": "Hiking boots", "price": 129.99, "quantity": 1}],
        },
        {
            "id": "A-1003",
            "placed": "2024-05-03",
            "status": "shipped",
            "customer": {"name": "Chen Wei", "tier": "gold", "address": {"city": "Turin", "country": "IT"}},
            "items": [
                {"sku": "SOCK-3", "name": "Wool socks (3 pairs)", "price": 18.0, "quantity": 3},
                {"sku": "PACK-45", "name": "45 l backpack", "price": 149.0, "quantity": 1},
            ],
        },
    ],
}

queries = [
    ("Items above 100", "orders.items[price > 100].name", None),
    (
        "Shipping labels",
        'orders[status = "shipped"].{"order": id, "to": customer.name, "city": customer.address.city}',
        None,
    ),
    ("Order lines by value", 'orders.items^(>(price * quantity)).{"sku": sku, "value": price * quantity}', None),
    ("Orders of one tier", "orders[customer.tier = $tier].id", {"tier": "gold"}),
    ("Newest first", 'orders^(>placed, id).(id & " on " & placed)', None),
    ("Revenue of shipped orders", '$sum(orders[status = "shipped"].items.(price * quantity))', None),
]

for title, source, bindings in queries:
    expression = Expression(source)
    print(f"{title}:\n  {source}")
    print("  ->", json.dumps(expression.evaluate(orders, bindings)))
