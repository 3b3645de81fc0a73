"""A refusal of the caller's rights (EACCES, EPERM) reaches Python as PermissionError whatever
the member and whichever part of the database refused: the builtin PermissionError for the
members whose one exception type is OSError, and for the ValueError and KeyError members a
class that is both the member's type and PermissionError. The text is the member's usual one,
and every other failure keeps the member's plain type. The databases are root's; the calls are
made by a child process that runs as the user nobody."""

import contextlib
import gc
import glob
import json
import os
import pwd
import shutil
import subprocess
import tempfile
import textwrap

import numpy as np
import pytest

import tornquil

# Debian's interpreter: its NumPy lies in the system's site-packages, which every user may
# read, where a virtual environment's may lie in a directory other users cannot enter.
SYSTEM_PYTHON = "/usr/bin/python3"


@contextlib.contextmanager
def reachable_dir(prefix, owner=0):
    """A new directory under /tmp that every user may enter and read (mode 0755), owned by
    uid `owner`; removed with all it holds on leaving. pytest's own temporary directories
    lie under a directory only their owner may enter."""
    d = tempfile.mkdtemp(prefix=prefix, dir="/tmp")
    try:
        os.chown(d, owner, owner and pwd.getpwuid(owner).pw_gid)
        os.chmod(d, 0o755)
        yield d
    finally:
        shutil.rmtree(d)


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


# Makes the call named by the case and prints how it failed: one JSON line per case.
CALLS = """
import json, sys
import tornquil

calls = {
    "open": lambda path: tornquil.Tornquil(path),
    "collection": lambda path: tornquil.Tornquil(path).collection("c", 4),
    "get_collection": lambda path: tornquil.Tornquil(path).get_collection("c"),
    "drop_collection": lambda path: tornquil.Tornquil(path).drop_collection("c"),
}
for case, path, call in zip(sys.argv[1::3], sys.argv[2::3], sys.argv[3::3]):
    try:
        calls[call](path)
        got = {"returned": True}
    except Exception as e:
        t = type(e)
        got = {"type": f"{t.__module__}.{t.__qualname__}", "args": list(e.args),
               "repr": repr(e), "str": str(e),
               "is": sorted(c.__name__ for c in (PermissionError, OSError, ValueError, KeyError)
                            if isinstance(e, c))}
    print(json.dumps([case, got]))
assert "PermissionError" not in dir(tornquil), dir(tornquil)
"""

DENIED = "I/O error: Permission denied (os error 13)"
NOT_PERMITTED = "I/O error: Operation not permitted (os error 1)"
IS_A_DIR = "I/O error: Is a directory (os error 21)"

# What each member raises: its own type, and for a refusal PermissionError with it.
PLAIN = {"open": "OSError", "drop_collection": "OSError", "collection": "ValueError",
         "get_collection": "KeyError"}
REFUSED = {"open": "builtins.PermissionError", "drop_collection": "builtins.PermissionError",
           "collection": "tornquil.PermissionError", "get_collection": "tornquil.PermissionError"}

# case: (the calls made, the changes to a database of one collection "c" that nobody owns
# whole before them, the text raised, whether it is a refusal). A change is (path in the
# database, owner, mode), the owner "root" or "nobody"; a mode of None makes the path a
# directory in place of the file; a path ending in "/*" changes each file in the directory.
CASES = {
    "database directory private": (
        ["open"], [("", "root", 0o700)], DENIED, True),
    "registry unreadable": (
        ["open"], [("meta.redb", "root", 0o600)], DENIED, True),
    # Read, so it passes the look at its length, but not written: the store's own open fails.
    "registry read-only": (
        ["open"], [("meta.redb", "root", 0o644)], "Database error: " + DENIED, True),
    "a collection directory private": (
        ["open"], [("collections/c", "root", 0o700)], DENIED, True),
    # Unlinking root's files from a sticky directory is EPERM, not EACCES.
    "a collection in a sticky directory": (
        ["drop_collection"],
        [("collections", "nobody", 0o1777), ("collections/c", "root", 0o1777),
         ("collections/c/*", "root", 0o644)], NOT_PERMITTED, True),
    "vector file unreadable": (
        ["collection", "get_collection"], [("collections/c/vectors.bin", "root", 0o600)],
        DENIED, True),
    "collection store read-only": (
        ["collection", "get_collection"], [("collections/c/meta.redb", "root", 0o644)],
        "Database error: " + DENIED, True),
    # The store's lock file is opened by the store's library, which reports the bare errno.
    "collection lock file read-only": (
        ["collection", "get_collection"], [("collections/c/meta.redb-lock", "root", 0o644)],
        "Database error: Permission denied", True),
    "collection directory and files root's": (
        ["collection", "get_collection"],
        [("collections/c", "root", 0o755), ("collections/c/*", "root", 0o644)], DENIED, True),
    # Failures of the system that are no refusal keep the member's plain type.
    "registry is a directory": (
        ["open"], [("meta.redb", "nobody", None)], "Database error: " + IS_A_DIR, False),
    "vector file is a directory": (
        ["collection", "get_collection"], [("collections/c/vectors.bin", "nobody", None)],
        IS_A_DIR, False),
}


def make_database(path, changes):
    db = tornquil.Tornquil(path)
    c = db.collection("c", 4)
    c.add_batch(np.eye(4, dtype=np.float32), [{"i": i} for i in range(4)])
    c.sync()
    del c, db
    gc.collect()
    nobody = pwd.getpwnam("nobody")
    uids = {"root": (0, 0), "nobody": (nobody.pw_uid, nobody.pw_gid)}
    for root, dirs, files in os.walk(path):
        for p in [root] + [os.path.join(root, f) for f in files]:
            os.chown(p, *uids["nobody"])
    for rel, owner, mode in changes:
        for p in glob.glob(os.path.join(path, rel)) if rel.endswith("*") else [
                os.path.join(path, rel)]:
            if mode is None:
                os.remove(p)
                os.mkdir(p)
                mode = 0o755
            os.chown(p, *uids[owner])
            os.chmod(p, mode)


def test_a_refusal_of_rights_is_a_permission_error_for_every_member(as_nobody):
    with reachable_dir("tornquil-dbs-") as dbs:
        args, want = [], {}
        for n, (case, (calls, changes, text, refused)) in enumerate(CASES.items()):
            path = os.path.join(dbs, f"db{n}")
            make_database(path, changes)
            for call in calls:
                name = f"{case}: {call}"
                args += [name, path, call]
                plain = PLAIN[call]
                is_ = {plain, "OSError"} if plain == "OSError" else {plain}
                if refused:
                    is_ |= {"PermissionError", "OSError"}
                # A KeyError's str() quotes its text, also when it is a PermissionError too.
                shown = repr(text) if plain == "KeyError" else text
                want[name] = {
                    "type": REFUSED[call] if refused else f"builtins.{plain}", "args": [text],
                    "repr": f"{'PermissionError' if refused else plain}({text!r})",
                    "str": shown, "is": sorted(is_)}
        r = as_nobody(CALLS, *args)
    assert r.returncode == 0, r.stderr
    got = dict(json.loads(line) for line in r.stdout.splitlines())
    assert got == want
