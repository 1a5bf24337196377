#!/usr/bin/env python3
"""Runs the benchmark with repetitions and prints, for each routine and size, the median
throughput of the routine and of its standard-library counterpart, and their ratio. With a single
repetition it prints that one run's figures, which have no spread."""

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
    # "standard"). A single repetition reports its run alone, without aggregates.
    report = json.loads(completed.stdout)
    medians, spreads = {}, {}
    for result in report["benchmarks"]:
        aggregate = result.get("aggregate_name")
        single = options.repetitions == 1 and result.get("run_type") == "iteration"
        if single or aggregate in ("median", "cv"):
            routine, side, size = result["run_name"].split("/")
            table = spreads if aggregate == "cv" else medians
            table[(routine, int(size), side)] = result["bytes_per_second"]
    if not medians:
        raise SystemExit("ratios.py: the benchmark reported no results")

    order = ["max", "copy", "count", "reverse"]
    keys = sorted({(r, n) for r, n, _ in medians}, key=lambda key: (order.index(key[0]), key[1]))
    print(f"Built with {report['context'].get('compiler', 'an unnamed compiler').strip()}.")
    print()
    print("| routine | n | routine, GB/s | standard library, GB/s | ratio | cv, routine / standard |")
    print("|---|---:|---:|---:|---:|---:|")
    for routine, size in keys:
        own = medians[(routine, size, "routine")]
        standard = medians[(routine, size, "standard")]
        own_cv = spreads.get((routine, size, "routine"))
        standard_cv = spreads.get((routine, size, "standard"))
        spread = "-" if own_cv is None else f"{own_cv:.0%} / {standard_cv:.0%}"
        print(
            f"| {routine} | {size:,} | {own / 1e9:.2f} | {standard / 1e9:.2f} "
            f"| {own / standard:.2f} | {spread} |"
        )


if __name__ == "__main__":
    main()
