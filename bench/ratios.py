#!/usr/bin/env python3
"""Runs the benchmark with repetitions and prints, for each routine and size, the median
throughput of the routine and of its standard-library counterpart, and their ratio."""

import argparse
import json
import subprocess


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("benchmark", help="path of the array-demo-bench executable")
    parser.add_argument("--repetitions", type=int, default=20)
    parser.add_argument("--min-time", type=float, default=0.2, help="seconds per repetition")
    parser.add_argument("--filter", default=".", help="regular expression of benchmarks to run")
    options = parser.parse_args()

    completed = subprocess.run(
        [
            options.benchmark,
            f"--benchmark_repetitions={options.repetitions}",
            f"--benchmark_min_time={options.min_time}",
            "--benchmark_report_aggregates_only=true",
            "--benchmark_enable_random_interleaving=true",
            "--benchmark_format=json",
            f"--benchmark_filter={options.filter}",
        ],
        check=True,
        stdout=subprocess.PIPE,
        text=True,
    )

    # Median throughput and its coefficient of variation, by routine, size and side ("routine" or
    # "standard").
    medians, spreads = {}, {}
    for result in json.loads(completed.stdout)["benchmarks"]:
        aggregate = result.get("aggregate_name")
        if aggregate in ("median", "cv"):
            routine, side, size = result["run_name"].split("/")
            table = medians if aggregate == "median" else spreads
            table[(routine, int(size), side)] = result["bytes_per_second"]

    order = ["max", "copy", "count", "reverse"]
    keys = sorted({(r, n) for r, n, _ in medians}, key=lambda key: (order.index(key[0]), key[1]))
    print("| routine | n | routine, GB/s | standard library, GB/s | ratio | cv, routine / standard |")
    print("|---|---:|---:|---:|---:|---:|")
    for routine, size in keys:
        own = medians[(routine, size, "routine")]
        standard = medians[(routine, size, "standard")]
        own_cv = spreads.get((routine, size, "routine"), 0.0)
        standard_cv = spreads.get((routine, size, "standard"), 0.0)
        print(
            f"| {routine} | {size:,} | {own / 1e9:.2f} | {standard / 1e9:.2f} "
            f"| {own / standard:.2f} | {own_cv:.0%} / {standard_cv:.0%} |"
        )


if __name__ == "__main__":
    main()
