"""scripts/check-layers on two small trees: one that keeps every rule (with texts that only look
like SQL), and one that breaks each rule once."""
import os
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "../../scripts/check-layers")
FIXTURES = os.path.join(HERE, "../fixtures/layers")


def run(tree):
    p = subprocess.run(["/usr/bin/python3", SCRIPT, os.path.join(FIXTURES, tree)], capture_output=True, text=True)
    return p.returncode, p.stdout.splitlines()


def test_a_tree_that_keeps_the_layering_passes():
    assert run("clean") == (0, [])


def test_each_break_is_reported_once_with_its_place():
    code, lines = run("broken")
    assert code == 1
    assert sorted(lines) == sorted([
        "src/core/clock.hpp:3: core includes service/bills.hpp, a higher layer (service)",
        "src/domain/money.cpp:2: domain includes config/config.hpp, a peer (config) it may not use",
        "src/http/router.cpp:2: http includes http/handlers/bills.hpp, a higher layer (http/handlers)",
        "src/http/handlers/bills.cpp:4: SQL under src/http: UPDATE bills SET paid = 1 WHERE id = ?",
        "src/stray/send.cpp: its folder is in no layer (give it one in scripts/check-layers)",
    ])
