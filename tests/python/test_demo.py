"""The streaming demo runs to the end on a small stream, checks itself and
writes its plot."""

import gzip
import importlib.util
import subprocess
import sys
from pathlib import Path

import networkx as nx
import numpy as np
import pytest

import quillmarsh

DEMO = Path(__file__).resolve().parents[2] / "examples" / "stream.py"
ANALYTICS = ("IncrementalBFS", "IncrementalComponents", "IncrementalKCore",
             "IncrementalTriangleCount", "IncrementalPageRank", "IncrementalWeightedSSSP")


def test_demo_replays_a_small_stream(tmp_path):
    rng = np.random.default_rng(3)
    events = 3000
    src = rng.zipf(1.7, events) % 300
    dst = rng.integers(0, 300, events)
    stream = tmp_path / "events.txt"
    np.savetxt(stream, np.column_stack([src, dst, np.arange(events)]), fmt="%d")
    plot = tmp_path / "times.png"
    run = subprocess.run([sys.executable, str(DEMO), str(stream), "--steps", "40",
                          "--sample-every", "10", "--plot", str(plot)],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    assert "all self-checks passed" in run.stdout
    for analytic in ("IncrementalBFS", "IncrementalComponents", "IncrementalKCore",
                     "IncrementalTriangleCount", "IncrementalPageRank"):
        assert f"| {analytic}" in run.stdout
    assert plot.stat().st_size > 0


def run_demo(*arguments: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(DEMO), *arguments], capture_output=True,
                          text=True, timeout=600)


def assert_passed(run: subprocess.CompletedProcess, plot: Path) -> None:
    assert run.returncode == 0, run.stdout[-2000:] + run.stderr[-2000:]
    out = run.stdout
    assert "all self-checks passed" in out
    assert out.count("| repair | our recomputation | NetworkX | vs ours | vs NetworkX |") == 2
    for analytic in ANALYTICS:
        assert f"| {analytic} |" in out
    assert ("IncrementalPageRank.apply after each local repair, against a full computation: "
            "largest error " in out or "every batch was a full computation" in out)
    for note in ("IncrementalPageRank.apply: of ", "IncrementalPageRank.apply_validated on a second engine: within 1e-07 (largest "
                 "error) and 1e-06 (L1) of a full computation at all 20 sampled steps"):
        assert note in out
    assert "the window starts to slide (edges leave) at step" in out
    assert plot.read_bytes().startswith(b"\x89PNG")


def test_default_run_without_shared_data_replays_the_shipped_networks(tmp_path):
    """What `make demo` runs on a clone without the shared data folder: the
    shipped CollegeMsg messages and Bitcoin OTC ratings, end to end."""
    plot = tmp_path / "times.png"
    run = run_demo("--data-dir", str(tmp_path), "--plot", str(plot))
    assert_passed(run, plot)
    assert ("stream: CollegeMsg.txt.gz, 59,835 events, 1,899 vertices; 1000 window steps"
            in run.stdout)
    assert "weighted stream: soc-sign-bitcoinotc.csv.gz, 35,592 ratings" in run.stdout
    assert "Panzarasa" in run.stdout and "Kumar" in run.stdout


SHARED_DATA = Path(__file__).resolve().parents[3] / "shared" / "data"


def shared_files(fields: int, separator: str | None) -> list[Path]:
    """The gzipped files of the shared data folder whose first data line has
    this many fields: SRC DST TIME streams, SRC,DST,RATING,TIME ratings."""
    found = []
    for path in sorted(SHARED_DATA.glob("*.gz")):
        with gzip.open(path, "rt") as lines:
            first = next(line for line in lines if not line.startswith("#"))
        if len(first.split(separator)) == fields:
            found.append(path)
    return found


STREAMS = shared_files(3, None) if SHARED_DATA.is_dir() else []
RATINGS = shared_files(4, ",") if SHARED_DATA.is_dir() else []


@pytest.mark.skipif(not STREAMS or not RATINGS,
                    reason=f"no temporal streams or ratings in {SHARED_DATA}")
@pytest.mark.parametrize("index", range(max(len(STREAMS), 1)),
                         ids=[path.name for path in STREAMS] or ["absent"])
def test_default_run_on_every_shared_stream(tmp_path, index):
    """The default run on each temporal stream beside the clone, the ratings
    files taking turns in the weighted phase."""
    stream, ratings = STREAMS[index], RATINGS[index % len(RATINGS)]
    plot = tmp_path / "times.png"
    run = run_demo(str(stream), "--weighted", str(ratings), "--plot", str(plot))
    assert_passed(run, plot)
    assert f"stream: {stream.name}, " in run.stdout
    assert f"weighted stream: {ratings.name}, " in run.stdout


@pytest.fixture
def demo(monkeypatch, tmp_path):
    """The demo run in this process on tiny unweighted and weighted streams;
    returns its exit code."""
    loader_spec = importlib.util.spec_from_file_location("stream_demo", DEMO)
    module = importlib.util.module_from_spec(loader_spec)
    monkeypatch.setitem(sys.modules, "stream_demo", module)
    loader_spec.loader.exec_module(module)
    rng = np.random.default_rng(5)
    events = 600
    unweighted, weighted = tmp_path / "events.txt", tmp_path / "ratings.csv"
    np.savetxt(unweighted, np.column_stack([rng.integers(0, 60, (events, 2)),
                                            np.arange(events)]), fmt="%d")
    np.savetxt(weighted, np.column_stack([rng.integers(0, 40, (events, 2)),
                                          rng.choice([-10, -1, 1, 10], events),
                                          np.arange(events)]), fmt="%d", delimiter=",")
    argv = [str(DEMO), str(unweighted), "--weighted", str(weighted), "--steps", "20",
            "--sample-every", "5", "--networkx-every", "1", "--plot", str(tmp_path / "p.png")]
    monkeypatch.setattr(sys, "argv", argv)
    return module.main


def test_demo_passes_its_checks_on_a_tiny_stream(demo, capsys):
    assert demo() == 0
    assert "all self-checks passed" in capsys.readouterr().out


_pagerank = nx.pagerank


class _PassedValidation:
    within_tolerance = True
    fallback_applied = False


def _unconverged_apply_validated(self, batch, *args, **kwargs):
    """A validation that lets a bad vector through: one iteration, reported
    as within tolerance."""
    self.apply(batch)
    self.recompute(max_iterations=1)
    return _PassedValidation()


@pytest.mark.parametrize("target, replacement, message", [
    (nx, ("triangles", lambda g: {v: 1 for v in g}),
     "IncrementalTriangleCount differs from NetworkX at step 4: "),
    (nx, ("core_number", lambda g: {v: 0 for v in g}),
     "IncrementalKCore differs from NetworkX at step 4: "),
    (nx, ("pagerank", lambda g, **kw: {v: x + 1e-6 for v, x in _pagerank(g).items()}),
     "IncrementalPageRank differs from NetworkX at step 4: largest difference "),
    (nx, ("single_source_dijkstra_path_length", lambda g, s: {s: 0}),
     "IncrementalWeightedSSSP differs from NetworkX at step "),
    (quillmarsh.IncrementalPageRank, ("apply_validated", _unconverged_apply_validated),
     "IncrementalPageRank.apply_validated left a vector beyond its tolerance at step 4: "
     "largest error "),
], ids=["triangles", "kcore", "pagerank", "dijkstra", "pagerank-validation"])
def test_a_failed_check_stops_the_demo_with_exit_code_1(demo, monkeypatch, capsys, target,
                                                        replacement, message):
    monkeypatch.setattr(target, *replacement)
    assert demo() == 1
    captured = capsys.readouterr()
    assert message in captured.err
    assert "all self-checks passed" not in captured.out
