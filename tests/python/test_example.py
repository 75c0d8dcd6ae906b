"""The example script runs and prints the results of its queries."""

import pathlib
import subprocess
import sys

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "orders.py"


def test_orders_example():
    run = subprocess.run([sys.executable, str(EXAMPLE)], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stderr == ""
    out = run.stdout
    assert '-> ["Two-person tent", "Hiking boots", "45 l backpack"]' in out
    assert '{"order": "A-1003", "to": "Chen Wei", "city": "Turin"}' in out
    assert '-> [{"sku": "TENT-2P", "value": 189}, {"sku": "PACK-45", "value": 149}' in out
    assert '-> ["A-1001", "A-1003"]' in out
    assert '-> ["A-1002 on 2024-05-03", "A-1003 on 2024-05-03", "A-1001 on 2024-05-02"]' in out
    assert out.endswith("-> 441\n")
