"""Readers beside writers that only replace one record with the same content: the record is live
at every moment, so `get` must always find it and every search must find it where it belongs.
Each upsert gives the record a new slot and gives the old one up, so a reader that looks at a
record in one moment and at its slot in another meets the deleted marker or another record's
vector, and a search whose moments the commits keep overtaking must still answer from one.
The writers do a fixed number of upserts and the readers read, started together, until the
writers are done; each mix runs in a child process, so that a hang fails its test and not the
suite.
"""

import numpy as np
import pytest

import tornquil
from helpers import child
from test_thread_mix import wait_for_rounds

DIM = 32
WRITERS = 6

MIX = """
import sys, threading
import numpy as np, tornquil
from test_one_moment import BEST_META, best_vector, query

path, metric, readers = sys.argv[1], sys.argv[2], sys.argv[3].split(",")
writers, upserts = int(sys.argv[4]), int(sys.argv[5])
c = tornquil.Tornquil(path).get_collection("m")
best, q = best_vector(metric), query(metric)
start = threading.Barrier(writers + len(readers))
writing = threading.Semaphore(0)  # released once by each writer that is done
turns, failures = {}, []

def writer(t):
    start.wait()
    try:
        for i in range(upserts):
            c.upsert("best", best, BEST_META)
            if (i + 1) % 100 == 0:
                print(f"writer {t}: {i + 1} of {upserts}", file=sys.stderr, flush=True)
    except BaseException as e:
        failures.append(e)
    finally:
        turns[f"writer{t}"] = i + 1
        writing.release()

def get(turn):
    found = c.get("best")
    assert found is not None, f"get answered None at turn {turn}"
    assert (found.id, found.metadata) == ("best", BEST_META), found

def plain(turn):
    hits = c.search(q, 1)
    assert [h.id for h in hits] == ["best"], (turn, [(h.id, h.score) for h in hits])

def filtered(turn):
    hits = c.search(q, 3, where_={"kind": "a"})
    assert len(hits) == 3 and hits[0].id == "best", (turn, [(h.id, h.score) for h in hits])
    assert hits[0].metadata == BEST_META
    assert all(h.metadata["kind"] == "a" for h in hits)

done = []

def reader(name):
    # Reads until every writer is done, and once more after that.
    step, turn = globals()[name], 0
    start.wait()
    try:
        while not done and not failures:
            step(turn)
            turn += 1
        step(turn)
        turn += 1
    except BaseException as e:
        failures.append(e)
    finally:
        turns[name] = turn

threads = [threading.Thread(target=writer, args=(t,)) for t in range(writers)]
threads += [threading.Thread(target=reader, args=(name,)) for name in readers]
for t in threads:
    t.start()
for _ in range(writers):
    writing.acquire()
done.append(True)
for t in threads:
    t.join()
if failures:
    raise failures[0]
print(turns)
"""

BEST_META = {"kind": "a", "note": "the one that is rewritten"}


def query(metric):
    rng = np.random.default_rng(7)
    q = rng.standard_normal(DIM).astype(np.float32)
    return q / np.linalg.norm(q) * (1 if metric == "cosine" else 4)


def best_vector(metric):
    """Next to the query, at a distance of about 0.0016 (l2) or an angle as small (cosine)."""
    q = query(metric)
    nudge = np.zeros(DIM, np.float32)
    nudge[0] = 0.04
    return (q + nudge).astype(np.float32)


def far_records(n, metric):
    """n records in 40 clusters on the far side of the query, every tenth one of kind "a"
    (the filter's), with zero-padded ids."""
    rng = np.random.default_rng(n)
    q = query(metric) / np.linalg.norm(query(metric))
    centres = rng.standard_normal((40, DIM)).astype(np.float32)
    centres -= np.outer(centres @ q, q)  # orthogonal to the query ...
    centres -= 3 * q  # ... and behind it
    rows = centres[rng.integers(0, 40, n)] + 0.3 * rng.standard_normal((n, DIM))
    meta = [{"kind": "a" if i % 10 == 0 else "b", "n": i} for i in range(n)]
    return rows.astype(np.float32), meta, [f"far-{i:06d}" for i in range(n)]


def build(path, metric, far):
    c = tornquil.Tornquil(path).collection("m", DIM, metric)
    if far:
        rows, meta, ids = far_records(far, metric)
        for part in np.array_split(np.arange(far), 4):  # grown in steps
            c.add_batch(rows[part], [meta[i] for i in part], ids=[ids[i] for i in part])
    c.add(best_vector(metric), BEST_META, id="best")
    c.sync()


def run_mix(path, metric, readers, far, upserts):
    build(path, metric, far)
    proc = child(MIX, path, metric, ",".join(readers), WRITERS, upserts)
    out, err = wait_for_rounds(proc, "one-record")
    assert proc.returncode == 0, err
    turns = eval(out)  # a dict of ints, printed by the child
    assert all(turns[f"writer{t}"] == upserts for t in range(WRITERS)), turns
    assert all(turns[r] >= 1 for r in readers), turns
    c = tornquil.Tornquil(path).get_collection("m")
    assert len(c) == far + 1
    assert c.get("best").metadata == BEST_META


def test_get_finds_a_record_that_others_only_replace_with_itself(path):
    run_mix(path, "l2", ["get"], far=200, upserts=800)


@pytest.mark.parametrize("metric", ["l2", "cosine"])
def test_searches_find_the_best_record_while_others_replace_it_with_itself(path, metric):
    run_mix(path, metric, ["plain", "filtered"], far=40_000, upserts=1500)
