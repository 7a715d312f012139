"""The key update packages are checked against is a setting of the build: the tests' own public key in the dev
preset that the tests build, the maker's everywhere a clinic's program is built (the release preset, scripts/run
and the setting's default)."""
import json
import os
import re

from update_signer import PUBLIC

ROOT = os.path.join(os.path.dirname(__file__), "..", "..", "..")
MAKERS = "rlphFNiyPQjtQELRdd2rsii/dLnrYcirfoST0biLJ8M="


def read(*path):
    with open(os.path.join(ROOT, *path)) as f:
        return f.read()


def test_only_the_dev_preset_takes_the_tests_key():
    presets = {p["name"]: p.get("cacheVariables", {}) for p in json.loads(read("CMakePresets.json"))["configurePresets"]}
    assert presets["dev"]["SORVANTILE_UPDATE_KEY"] == PUBLIC
    for name, variables in presets.items():
        if name != "dev":
            assert "SORVANTILE_UPDATE_KEY" not in variables, name
    default = re.search(r'set\(SORVANTILE_UPDATE_KEY "([^"]*)"', read("src", "modules", "setup", "CMakeLists.txt"))
    assert default and default.group(1) == MAKERS
    run = read("scripts", "run")
    assert "--preset release" in run and "SORVANTILE_UPDATE_KEY" not in run
