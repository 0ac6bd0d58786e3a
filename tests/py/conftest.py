"""Shared fixtures: the freshly built module is imported from SORVEL_BUILD_DIR/python."""
import os
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD_DIR = pathlib.Path(os.environ.get("SORVEL_BUILD_DIR", ROOT / "build" / "release"))
MODULE_DIR = BUILD_DIR / "python"
VERSION_PROBE_DIR = BUILD_DIR / "python_version_probe"

sys.path.insert(0, str(MODULE_DIR))


@pytest.fixture(scope="session")
def se():
    import sorvel_engine

    return sorvel_engine
