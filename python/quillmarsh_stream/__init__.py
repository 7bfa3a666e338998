"""Streams of labelled, timed edge events kept as sliding-window graphs, with
the `quillmarsh` analytics current on each window.

    events = read_events("CollegeMsg.txt.gz")                 # SRC DST TIME
    window = TimeWindow(width=30 * DAY, step=DAY)
    core, ranks = KCore(), PageRank()
    for step in Pipeline(events, window, [core, ranks]):
        print(step.end, core.max_core(), ranks.top(5))
"""

from .analytics import BFS, Analytic, Components, KCore, PageRank, ShortestPaths, Triangles
from .events import Events, read_events
from .labels import Labels
from .partitioned import (Partition, PartitionError, PipelinePlan, StepReport, partitions,
                          run_partitioned)
from .pipeline import Pipeline, Step
from .windows import CountWindow, TimeWindow, WeightPolicy, WindowChange, WindowCounter

DAY = 86_400
"""Seconds in a day, for streams timed in UNIX seconds."""

__all__ = ["DAY", "BFS", "Analytic", "Components", "CountWindow", "Events", "KCore", "Labels",
           "PageRank", "Partition", "PartitionError", "Pipeline", "PipelinePlan",
           "ShortestPaths", "Step", "StepReport", "TimeWindow", "Triangles", "WeightPolicy",
           "WindowChange", "WindowCounter", "partitions", "read_events", "run_partitioned"]
