"""A search whose beam is at least the graph's node count sees every node: on a collection
with graph parameters, search(q, k) with k at least len returns every live record, best
first, whatever sequence of writes built the graph.

Random sequences of add, add_batch, upsert, delete, sync, compact and reopen run against a
NumPy model of the live records; after each step a search for all of them (and for k =
2**64 - 1) must give back exactly the model's live set in the model's order. The vectors are
clustered, with outliers, and a tenth rounded to whole numbers so that records share
vectors and scores tie; ids are zero-padded, shaped like generated ones, or reused. The
graph's lists are short, so that groups of nodes whose layer-0 lists name only one another
form often (on `dot` the records with the largest values tend to name only one another);
a walk that lands in one must still leave it while its beam has room.

The pool of workers is sized once per process, so the one-worker runs go to a child.
"""

import gc
import uuid

import numpy as np
import pytest

import tornquil
from helpers import child
from test_hnsw import give_graph_params, graph_params

METRICS = ["dot", "cosine", "l2"]
DIMS = [1, 3, 8, 17]
STEPS = 80
HUGE_K = 2**64 - 1
# Short lists, and a beam wider than any graph these runs make.
WIDE = dict(m=4, m0=8, m_max=4, ef_construction=32, ef_search=100_000)


class Model:
    """The live records as the collection must hold them: id -> float32 vector."""

    def __init__(self):
        self.vectors = {}

    def scores(self, metric, ids, query):
        """Scores in float64, higher better for every metric (l2 negated), and for each the
        size of the terms it sums, which bounds the float32 rounding of the kernels."""
        v = np.array([self.vectors[i] for i in ids], dtype=np.float64).reshape(len(ids), -1)
        q = query.astype(np.float64)
        if metric == "l2":
            return -((v - q) ** 2).sum(axis=1), ((np.abs(v) + np.abs(q)) ** 2).sum(axis=1)
        if metric == "cosine":
            norms = np.linalg.norm(v, axis=1, keepdims=True)
            v = np.divide(v, norms, out=np.zeros_like(v), where=norms > 0)
            q = q / np.linalg.norm(q)
        return v @ q, np.abs(v) @ np.abs(q)


class Writer:
    """Draws the data and the operations of one run."""

    def __init__(self, rng, dims):
        self.rng, self.dims = rng, dims
        self.centres = rng.standard_normal((5, dims)) * 3
        self.counter = 0

    def vectors(self, n):
        rng = self.rng
        v = self.centres[rng.integers(0, len(self.centres), n)]
        v = v + 0.3 * rng.standard_normal((n, self.dims))
        outliers = rng.random(n) < 0.05
        v[outliers] *= 10
        rounded = rng.random(n) < 0.1
        v[rounded] = np.round(v[rounded])
        return v.astype(np.float32)

    def new_id(self):
        """A zero-padded id, or one shaped like a generated id (drawn here, so that a seed
        replays: the ids' order decides the order in which the graph takes the records)."""
        self.counter += 1
        if self.rng.random() < 0.5:
            return f"r{self.counter:06d}"
        return str(uuid.UUID(bytes=self.rng.bytes(16), version=4))

    def old_id(self, model):
        if not model.vectors or self.rng.random() < 0.1:
            return f"missing{self.rng.integers(1000)}"
        keys = list(model.vectors)
        return keys[self.rng.integers(len(keys))]


def open_collection(path, dims, metric, first):
    db = tornquil.Tornquil(path)
    if first:
        db.collection("c", dims, metric)
        del db
        gc.collect()
        give_graph_params(path, "c", graph_params(**WIDE))
        db = tornquil.Tornquil(path)
    return db, db.get_collection("c")


def check_search(coll, model, metric, dims, rng, where):
    """Searches for every live record with a query of each sign, one with k = len (or a
    little more) and one with the largest k; fails naming `where`."""
    query = rng.standard_normal(dims).astype(np.float32)
    ks = [len(model.vectors) + int(rng.integers(0, 3)), HUGE_K]
    rng.shuffle(ks)
    for query, k in zip((query, -query), ks):
        hits = coll.search(query, k)
        got = [h.id for h in hits]
        missing = set(model.vectors) - set(got)
        assert len(got) == len(set(got)) == len(model.vectors) and not missing, (
            f"{where}: k={k} returned {len(got)} of {len(model.vectors)} live records "
            f"({len(set(got) - set(model.vectors))} unknown, {len(missing)} missing)"
        )
        if not got:
            continue
        truth, size = model.scores(metric, got, query)
        tol = 1e-5 * size + 1e-12
        # Best first as the model orders them: a later hit never scores better by more than
        # the rounding of the two; ties may come in either order.
        worse = np.nonzero(truth[1:] - truth[:-1] > tol[1:] + tol[:-1])[0]
        assert not len(worse), f"{where}: k={k} hit {worse[0] + 1} outranks the one before it"
        reported = np.array([h.score for h in hits], dtype=np.float64)
        if metric == "l2":
            reported = -reported
        assert (np.abs(reported - truth) <= tol).all(), f"{where}: scores differ from the model"


def run(path, seed, metric, dims, steps=STEPS):
    """One random run of `steps` writes, each followed by the search check."""
    rng = np.random.default_rng(seed)
    w = Writer(rng, dims)
    model = Model()
    db, coll = open_collection(path, dims, metric, first=True)
    ops = ["add", "add_batch", "upsert", "delete", "sync", "compact", "reopen"]
    weights = np.array([20, 30, 10, 12, 8, 3, 3], dtype=float)
    for step in range(steps):
        op = ops[rng.choice(len(ops), p=weights / weights.sum())]
        if op == "add":
            rid = w.new_id() if rng.random() < 0.8 else w.old_id(model)
            v = w.vectors(1)[0]
            assert coll.add(v, {"s": step}, id=rid) == rid
            model.vectors[rid] = v
        elif op == "add_batch":
            n = int(rng.integers(1, 60))
            given = [w.new_id() for _ in range(n)]
            if model.vectors and rng.random() < 0.3:
                given[0] = w.old_id(model)
            v = w.vectors(n)
            assert coll.add_batch(v, [{"s": step}] * n, ids=given) == given
            model.vectors.update(zip(given, v))
        elif op == "upsert":
            rid = w.old_id(model) if rng.random() < 0.7 else w.new_id()
            v = w.vectors(1)[0]
            coll.upsert(rid, v, {"s": step})
            model.vectors[rid] = v
        elif op == "delete":
            for _ in range(int(rng.integers(1, 6))):
                rid = w.old_id(model)
                assert coll.delete(rid) == (model.vectors.pop(rid, None) is not None)
        elif op == "sync":
            coll.sync()
        elif op == "compact":
            coll.compact()
        else:
            del coll, db
            gc.collect()
            db, coll = open_collection(path, dims, metric, first=False)
        assert len(coll) == len(model.vectors)
        check_search(coll, model, metric, dims, rng,
                     f"seed {seed}, {metric}, {dims} dims, step {step} ({op})")


# On the build before the walk could leave such a group, seed 2 with one worker lost records
# on every metric, always at the same step: on dot with 1 dimension 61 of 469 came back at
# step 52, on cosine and l2 with 3 dimensions 74 and 160 of 428 at step 31 (and dot and
# cosine with 17 dimensions later on). With the default pool the graphs depend on the
# workers' timing; seed 0 lost records in three to five of its twelve runs each time (dot
# with 1, 3 or 17 dimensions, cosine with 1 or 8, l2 with 3).
POOL_SEED = 0
ONE_WORKER_SEED = 2


@pytest.mark.parametrize("dims", DIMS)
@pytest.mark.parametrize("metric", METRICS)
def test_a_beam_wider_than_the_graph_returns_every_live_record(tmp_path, metric, dims):
    run(str(tmp_path / "db"), POOL_SEED, metric, dims)


def test_with_one_worker_a_beam_wider_than_the_graph_returns_every_live_record(
    tmp_path, monkeypatch
):
    # One child per metric, all at once; each runs every dimension.
    monkeypatch.setenv("RAYON_NUM_THREADS", "1")
    script = """
        import sys
        from test_hnsw_walk import DIMS, ONE_WORKER_SEED, run
        metric, root = sys.argv[1], sys.argv[2]
        for dims in DIMS:
            run(f"{root}/db{dims}", ONE_WORKER_SEED, metric, dims)
        """
    procs = {}
    for metric in METRICS:
        (tmp_path / metric).mkdir()
        procs[metric] = child(script, metric, tmp_path / metric)
    failures = []
    for metric, proc in procs.items():
        _, err = proc.communicate(timeout=600)
        if proc.returncode != 0:
            failures.append(f"{metric}: {err[-2000:]}")
    assert not failures, "\n".join(failures)
