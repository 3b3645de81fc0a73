"""A refusal of the caller's rights (EACCES, EPERM) reaches Python as PermissionError whatever
the member and whichever part of the database refused: the builtin PermissionError for the
members whose one exception type is OSError, and for the ValueError and KeyError members a
class that is both the member's type and PermissionError. The text is the member's usual one,
and every other failure keeps the member's plain type. The databases are root's; the calls are
made by a child process that runs as the user nobody."""

import gc
import glob
import json
import os
import pwd

import numpy as np

import tornquil
from helpers import reachable_dir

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
        ["open"], [("meta.redb", "root", 0o600)], "Database error: " + DENIED, True),
    # Read, so it passes the look at its length, but not written: the store's own open fails.
    "registry read-only": (
        ["open"], [("meta.redb", "root", 0o644)], "Database error: " + DENIED, True),
    # The database opens (its open looks into no collection directory); the collection
    # does not.
    "a collection directory private": (
        ["collection", "get_collection"], [("collections/c", "root", 0o700)], DENIED, True),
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
