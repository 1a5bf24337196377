#!/usr/bin/env python3
"""Runs the benchmark with repetitions and prints, for each routine and size, the median
throughput of the routine and of its standard-library counterpart, and their ratio. With a single
repetition it prints that one run's figures, which have no spread. A figure that the filter left
unmeasured shows as "-"."""

import argparse
import json
import subprocess


def shown(value, form, scale=1.0):
    """The value divided by scale, in the given format, or "-" where there is no figure."""
    return "-" if value is None else format(value / scale, form)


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
        stdout=subprocess.PIPE,
        text=True,
    )
    if completed.returncode != 0:
        raise SystemExit(f"ratios.py: the benchmark exited with status {completed.returncode}")

    # Median throughput and its coefficient of variation, by routine, size and side ("routine" or
    # "standard"). A single repetition reports its run alone, without aggregates. A filter that
    # matches nothing gets no report at all, only a message on the standard error.
    report = json.loads(completed.stdout) if completed.stdout.strip() else {"benchmarks": []}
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
        own = medians.get((routine, size, "routine"))
        standard = medians.get((routine, size, "standard"))
        ratio = None if own is None or standard is None else own / standard
        own_cv = spreads.get((routine, size, "routine"))
        standard_cv = spreads.get((routine, size, "standard"))
        spread = "-"
        if own_cv is not None or standard_cv is not None:
            spread = f"{shown(own_cv, '.0%')} / {shown(standard_cv, '.0%')}"
        print(
            f"| {routine} | {size:,} | {shown(own, '.2f', 1e9)} | {shown(standard, '.2f', 1e9)} "
            f"| {shown(ratio, '.2f')} | {spread} |"
        )

    # Say which side the filter left out, since a "-" alone does not.
    sides = {side for _, _, side in medians}
    if sides == {"routine"}:
        print("\nNo standard-library figures: the filter selected only the routines.")
    elif sides == {"standard"}:
        print("\nNo figures for the routines: the filter selected only the standard library.")
    elif len(medians) < 2 * len(keys):
        print("\nSome rows have one side only: the filter did not select the other.")


if __name__ == "__main__":
    main()
