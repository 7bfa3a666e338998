"""The streaming demo runs to the end on a small stream, checks itself and
writes its plot."""

import subprocess
import sys
from pathlib import Path

import numpy as np

DEMO = Path(__file__).resolve().parents[2] / "examples" / "stream.py"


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
