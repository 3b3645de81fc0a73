"""Shared fixtures of the Python tests.

`testing` is the test-only extension module `_tornquil_testing`, which builds result and
statistics objects that Python itself cannot construct. It is never installed; it is looked
up in, in this order: the directory named by TORNQUIL_TEST_MODULE_DIR, the `testing`
directory beside the imported tornquil (when tornquil comes from a build tree), and
build/release/src/python/testing, the build tree of `make test`.
"""

import importlib
import os
import pathlib
import pwd
import shutil
import subprocess
import sys
import textwrap

import pytest

import tornquil
from helpers import reachable_dir

REPO = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture
def path(tmp_path):
    """A database path that does not exist yet."""
    return str(tmp_path / "db")


@pytest.fixture
def db(path):
    return tornquil.Tornquil(path)


def _testing_module_dirs():
    env = os.environ.get("TORNQUIL_TEST_MODULE_DIR")
    if env:
        yield pathlib.Path(env)
    yield pathlib.Path(tornquil.__file__).resolve().parent / "testing"
    yield REPO / "build" / "release" / "src" / "python" / "testing"


@pytest.fixture(scope="session")
def testing():
    for directory in _testing_module_dirs():
        if any(directory.glob("_tornquil_testing*.so")):
            sys.path.insert(0, str(directory))
            try:
                return importlib.import_module("_tornquil_testing")
            finally:
                sys.path.remove(str(directory))
    pytest.fail(
        "_tornquil_testing not found; build it (make test, or bash scripts/setup.sh tests) "
        "or set TORNQUIL_TEST_MODULE_DIR"
    )


# Debian's interpreter: its NumPy lies in the system's site-packages, which every user may
# read, where a virtual environment's may lie in a directory other users cannot enter.
SYSTEM_PYTHON = "/usr/bin/python3"


@pytest.fixture(scope="session")
def as_nobody():
    """`as_nobody(script, *args)` runs the Python `script` with `args` as the user nobody and
    returns the finished process, its output captured as text. Wherever the clone lies (a
    directory only root may enter, say), the child reaches tornquil: it imports a copy of the
    built module kept in a directory of its own under /tmp, with Debian's Python in isolated
    mode, and starts in that directory. Skips the test unless it runs as root."""
    if os.geteuid() != 0:
        pytest.skip("needs root to run a child as another user")
    nobody = pwd.getpwnam("nobody")
    with reachable_dir("tornquil-module-") as module_dir:
        os.chmod(shutil.copy(tornquil.__file__, module_dir), 0o755)
        prologue = f"import sys\nsys.path.insert(0, {module_dir!r})\n"

        def run(script, *args):
            return subprocess.run(
                [SYSTEM_PYTHON, "-I", "-c", prologue + textwrap.dedent(script), *map(str, args)],
                user=nobody.pw_uid, group=nobody.pw_gid, extra_groups=[], cwd=module_dir,
                env=dict(os.environ, OPENBLAS_NUM_THREADS="1"), capture_output=True, text=True,
                timeout=300)

        yield run


@pytest.fixture
def nobody_dir():
    """A directory the user nobody owns and may write, outside the tests' private tree."""
    with reachable_dir("tornquil-perm-", pwd.getpwnam("nobody").pw_uid) as d:
        yield d
