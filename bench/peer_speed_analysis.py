"""The Speed page's analysis written with pandas and scipy, for comparison:
per configuration (model on device) the median, 10th and 90th percentile of
processing seconds per second of audio, and a Theil-Sen line through the
same evenly spaced sample of at most 1,500 clips.

    python3 peer_speed_analysis.py LOG [REPEATS]

prints the fastest run's wall-clock milliseconds, reading included."""
import sys
import time

import numpy as np
import pandas as pd
from scipy import stats


def analyse(path):
    log = pd.read_json(path, lines=True)
    log = log[log["audio_s"] > 0]
    log = log.assign(ratio=log["proc_s"] / log["audio_s"])
    summaries = log.groupby(["model", "device"])["ratio"].quantile([0.1, 0.5, 0.9], interpolation="nearest")
    cap = log["audio_s"].quantile(0.99, interpolation="nearest") if len(log) >= 100 else np.inf
    lines = {}
    for key, points in log[log["audio_s"] <= cap].groupby(["model", "device"]):
        step = max(1, -(-len(points) // 1500))
        sample = points.iloc[::step]
        if len(sample) >= 2 and sample["audio_s"].nunique() > 1:
            lines[key] = stats.theilslopes(sample["proc_s"], sample["audio_s"])
    return summaries, lines


def main():
    path = sys.argv[1]
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        analyse(path)
        best = min(best, time.perf_counter() - start)
    print(f"{best * 1000:.1f}")


if __name__ == "__main__":
    main()
