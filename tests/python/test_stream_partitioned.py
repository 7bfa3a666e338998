"""Partitioned runs: one pipeline per partition, on a two-worker
distributed.LocalCluster and in this process, with the same reports; a
worker killed mid-run costs a replay, not a report; a partition's bad events
fail that partition alone."""

import gzip
import os
import signal
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from quillmarsh_stream import (DAY, Components, KCore, PartitionError, PipelinePlan, TimeWindow,
                               Triangles, partitions, run_partitioned)

distributed = pytest.importorskip("distributed")

SHARED_DATA = Path(__file__).resolve().parents[3] / "shared" / "data"
DEPARTMENTS = [SHARED_DATA / f"email-Eu-core-temporal-Dept{d}.txt.gz" for d in range(1, 5)]


def analytics():
    return [KCore(), Components(), Triangles()]


def summary(step, analytics):
    core, components, triangles = analytics
    return core.max_core(), components.count(), triangles.count(), len(components.largest())


WEEKLY = PipelinePlan(TimeWindow(width=28 * DAY, step=7 * DAY), analytics, summary)
SYNTHETIC_WINDOW = PipelinePlan(TimeWindow(width=60, step=2), analytics, summary)


def by_step(reports):
    return sorted(reports, key=lambda report: (str(report.partition), report.index))


def synthetic(teams=5, events=12_000, seed=3):
    rng = np.random.default_rng(seed)
    return pd.DataFrame({"src": rng.integers(0, 120, events), "dst": rng.integers(0, 120, events),
                         "at": np.round(rng.random(events) * 1_000, 1),
                         "team": [f"team {k}" for k in rng.integers(0, teams, events)]})


def departments():
    frames = []
    for path in DEPARTMENTS:
        with gzip.open(path, "rt") as lines:
            table = np.loadtxt(lines, dtype=np.int64, ndmin=2)
        frames.append(pd.DataFrame({"src": table[:, 0], "dst": table[:, 1], "at": table[:, 2],
                                    "department": path.name.split("-")[-1][:5]}))
    return pd.concat(frames, ignore_index=True)


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster:
        with distributed.Client(cluster) as client:
            yield client


def test_synthetic_partitions_report_alike_on_the_cluster_and_here(client):
    parts = partitions(synthetic(), "team", source="src", target="dst", time="at")
    local = list(run_partitioned(parts, SYNTHETIC_WINDOW, progress=False))
    remote = list(run_partitioned(parts, SYNTHETIC_WINDOW, client=client, progress=False))
    assert len({report.partition for report in local}) == 5
    assert by_step(remote) == by_step(local)
    # Each partition's reports arrive in step order, every step once.
    for key in {report.partition for report in remote}:
        indexes = [report.index for report in remote if report.partition == key]
        assert indexes == list(range(len(indexes)))


@pytest.mark.skipif(not all(path.exists() for path in DEPARTMENTS),
                    reason=f"the email-Eu-core department streams are not in {SHARED_DATA}")
def test_department_streams_report_alike_on_the_cluster_and_here(client):
    parts = partitions(departments(), "department", source="src", target="dst", time="at")
    assert [part.key for part in parts] == ["Dept1", "Dept2", "Dept3", "Dept4"]
    local = list(run_partitioned(parts, WEEKLY, progress=False))
    remote = list(run_partitioned(parts, WEEKLY, client=client, progress=False))
    assert by_step(remote) == by_step(local)


def test_killed_workers_cost_a_replay_and_no_report(client):
    """Both worker processes are killed a third of the way through, so every
    partition still running loses its actor and is replayed on a restarted
    worker."""
    parts = partitions(synthetic(teams=4, events=30_000, seed=5), "team", source="src",
                       target="dst", time="at")
    uninterrupted = list(run_partitioned(parts, SYNTHETIC_WINDOW, progress=False))
    client.wait_for_workers(2)
    victims = set(client.run(os.getpid).values())
    received = []
    for report in run_partitioned(parts, SYNTHETIC_WINDOW, client=client, chunk=4,
                                  progress=False):
        received.append(report)
        if len(received) == len(uninterrupted) // 3:
            for pid in victims:
                os.kill(pid, signal.SIGKILL)
    assert by_step(received) == by_step(uninterrupted)
    assert len({(str(r.partition), r.index) for r in received}) == len(received)
    client.wait_for_workers(2)
    assert not victims & set(client.run(os.getpid).values()), "no worker was replaced"


@pytest.mark.parametrize("on_cluster", [False, True], ids=["here", "cluster"])
def test_bad_events_fail_their_partition_alone(client, on_cluster):
    frame = synthetic(teams=3, events=3_000, seed=7).astype({"at": object})
    frame.loc[frame.index[frame["team"] == "team 1"][5], "at"] = "soon"
    parts = partitions(frame, "team", source="src", target="dst", time="at")
    received = []
    with pytest.raises(PartitionError, match=r"partition 'team 1': ValueError: column 'time' "
                                             r"must hold numbers: row 5 holds 'soon'"):
        for report in run_partitioned(parts, SYNTHETIC_WINDOW,
                                      client=client if on_cluster else None, progress=False):
            received.append(report)
    good = [part for part in parts if part.key != "team 1"]
    assert by_step(received) == by_step(run_partitioned(good, SYNTHETIC_WINDOW, progress=False))


def test_partitions_by_a_function_of_the_event_and_missing_columns():
    frame = synthetic(teams=2, events=200)
    parts = partitions(frame, lambda event: event[0] % 3, source="src", target="dst", time="at")
    assert sorted(part.key for part in parts) == [0, 1, 2]
    assert sum(len(part.time) for part in parts) == 200
    assert all((part.source % 3 == part.key).all() for part in parts)
    with pytest.raises(KeyError, match="no column 'when' in the table"):
        partitions(frame, "team", source="src", target="dst", time="when")
