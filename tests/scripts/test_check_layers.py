"""scripts/check-layers on two small trees: one that keeps every rule (with texts that only look
like SQL, braces inside texts and comments, and the catches that are allowed), and one that breaks
each rule once; and its search for cycles among the modules' DEPS."""
import importlib.machinery
import importlib.util
import os
import subprocess

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "../../scripts/check-layers")
FIXTURES = os.path.join(HERE, "../fixtures/layers")


def run(tree):
    p = subprocess.run(["/usr/bin/python3", SCRIPT, os.path.join(FIXTURES, tree)], capture_output=True, text=True)
    return p.returncode, p.stdout.splitlines()


def load_script():
    loader = importlib.machinery.SourceFileLoader("check_layers", SCRIPT)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


def test_a_tree_that_keeps_the_layering_passes():
    assert run("clean") == (0, [])


def test_each_break_is_reported_once_with_its_place():
    code, lines = run("broken")
    assert code == 1
    assert sorted(lines) == sorted([
        "src/core/clock.hpp:3: core includes modules/billing/billing.hpp, a higher layer (modules/billing)",
        "src/domain/money.cpp:2: domain includes config/config.hpp, a peer (config) it may not use",
        "src/http/router.cpp:2: http includes assembly/assembly.hpp, a higher layer (assembly)",
        "src/http/handlers/bills.cpp:4: SQL under src/http: UPDATE bills SET paid = 1 WHERE id = ?",
        "src/stray/send.cpp: its folder is in no layer (give it one in scripts/check-layers)",
        "src/modules/shared.hpp: a file in src/modules outside any module's folder",
        "src/modules/billing/CMakeLists.txt:1: modules: a cycle billing -> desk -> billing",
        "src/modules/billing/billing.cpp:3: modules/billing includes modules/lab/lab.hpp, a module its DEPS do not name",
        "src/modules/billing/billing.cpp:4: modules/billing includes modules/ghost/ghost.hpp, but there is no module ghost",
        "src/modules/billing/billing.cpp:5: modules/billing includes http/respond.hpp, "
        "but only its handler files and module.cpp may use http",
        "src/modules/billing/tally_day.cpp: a source without its header "
        "(tally_day.hpp, or <stem>.hpp for a part file <stem>_<part>.cpp)",
        "src/modules/lab/CMakeLists.txt: no sv_module(lab ...) in it",
        "src/modules/pharmacy: a module without CMakeLists.txt",
        "src/modules/records: a module without module.cpp",
        "src/modules/billing/handlers.cpp:3: SQL in a module's code, not its queries.sql: DELETE FROM bills WHERE id = ?",
        "src/modules/billing/ledger.cpp:4: a catch that turns a failure into none without orNone",
        "src/store/pool.cpp:4: a catch that turns a failure into none without orNone",
        "src/auth/login.cpp:4: a catch that turns a failure into none without orNone",
    ])


@pytest.mark.parametrize("graph, expected", [
    ({"a": {"b", "c"}, "b": {"d"}, "c": {"d"}, "d": set()}, []),  # two ways to one module
    ({"a": {"a"}}, [["a", "a"]]),
    # two cycles through b, each named once from its smallest module
    ({"c": {"a", "b"}, "b": {"c"}, "a": {"b"}}, [["a", "b", "c", "a"], ["b", "c", "b"]]),
    ({"a": {"b"}, "b": {"a"}, "c": {"d"}, "d": {"c"}}, [["a", "b", "a"], ["c", "d", "c"]]),
])
def test_each_cycle_of_the_deps_is_named_once(graph, expected):
    assert load_script().cycles(graph) == expected
