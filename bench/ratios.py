#!/usr/bin/env python3
"""Runs the benchmark with repetitions and prints, for each routine and size, the median
throughput of the routine and of its standard-library counterpart, and their ratio. With a single
repetition it prints that one run's figures, which have no spread. A figure that the filter left
unmeasured shows as "-". Above the table it prints the compiler and the machine, as the benchmark
reports them."""

import argparse
import json
import os
import signal
import subprocess
import sys


ROUTINES = ["max", "copy", "count", "reverse"]


class Failure(Exception):
    """What went wrong, said in one line."""


class Parser(argparse.ArgumentParser):
    """Reports a wrong command line in one line, as every other failure."""

    def error(self, message):
        raise Failure(f"{message} (--help lists the options)")


def positive(kind):
    """An argument type: a number of the given kind, greater than 0."""

    def parse(text):
        try:
            value = kind(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
        if value <= 0:
            raise argparse.ArgumentTypeError(f"{text} is not greater than 0")
        return value

    return parse


def shown(value, form, scale=1.0):
    """The value divided by scale, in the given format, or "-" where there is no figure."""
    return "-" if value is None else format(value / scale, form)


def min_time_flag(options):
    """The flag that sets the minimum time of a repetition. Google Benchmark 1.8 and later want the
    seconds with a suffix, and warn without one; 1.7 refuses the suffix."""
    flag = f"--benchmark_min_time={options.min_time}"
    probe = subprocess.run(
        [options.benchmark, f"{flag}s", "--benchmark_list_tests=true"],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        check=False,
    )
    return f"{flag}s" if probe.returncode == 0 else flag


def run(options):
    """The benchmark's JSON report."""
    if os.path.isdir(options.benchmark):
        raise Failure(f"{options.benchmark} is a folder, not the benchmark")
    try:
        completed = subprocess.run(
            [
                options.benchmark,
                f"--benchmark_repetitions={options.repetitions}",
                min_time_flag(options),
                "--benchmark_report_aggregates_only=true",
                "--benchmark_enable_random_interleaving=true",
                "--benchmark_format=json",
                f"--benchmark_filter={options.filter}",
            ],
            stdout=subprocess.PIPE,
            text=True,
            check=False,
        )
    except OSError as error:
        raise Failure(f"cannot run {options.benchmark}: {error.strerror}") from None
    if completed.returncode < 0:
        try:
            name = signal.Signals(-completed.returncode).name
        except ValueError:
            name = f"signal {-completed.returncode}"
        raise Failure(f"the benchmark was ended by {name}")
    if completed.returncode != 0:
        raise Failure(f"the benchmark exited with status {completed.returncode}")
    # A filter that matches nothing gets no report at all, only a message on the standard error.
    if not completed.stdout.strip():
        return {"benchmarks": []}
    try:
        return json.loads(completed.stdout)
    except ValueError:
        raise Failure(f"{options.benchmark} printed no benchmark report") from None


def figures(options, report):
    """Median throughput and its coefficient of variation, by routine, size and side ("routine" or
    "standard"). A single repetition reports its run alone, without aggregates."""
    medians, spreads = {}, {}
    try:
        for result in report["benchmarks"]:
            aggregate = result.get("aggregate_name")
            single = options.repetitions == 1 and result.get("run_type") == "iteration"
            if single or aggregate in ("median", "cv"):
                routine, side, n = result["run_name"].split("/")
                if routine not in ROUTINES or side not in ("routine", "standard"):
                    raise ValueError(result["run_name"])
                measured = spreads if aggregate == "cv" else medians
                measured[(routine, int(n), side)] = float(result["bytes_per_second"])
    except (AttributeError, KeyError, TypeError, ValueError):
        raise Failure(
            f"{options.benchmark} reported other benchmarks than array-demo-bench's"
        ) from None
    if not medians:
        raise Failure("the benchmark reported no results")
    return medians, spreads


def size(count):
    """A cache size in the units that caches are sold in."""
    for unit in ("B", "KiB", "MiB"):
        if count < 1024 or count % 1024 != 0:
            return f"{count} {unit}"
        count //= 1024
    return f"{count} GiB"


def machine(context):
    """The machine as the benchmark reports it, in one line."""
    caches = [
        f"L{cache['level']} {cache['type'].lower()} {size(cache['size'])}"
        + (f" shared by {cache['num_sharing']}" if cache.get("num_sharing", 1) > 1 else "")
        for cache in context.get("caches", [])
    ]
    return (
        f"Run on {context.get('num_cpus', '?')} CPUs at {context.get('mhz_per_cpu', '?')} MHz;"
        f" caches: {', '.join(caches) or 'none reported'}."
    )


def table(options, report):
    """The lines of the table, with the compiler and the machine above it."""
    medians, spreads = figures(options, report)
    context = report.get("context", {})
    lines = [
        f"Built with {context.get('compiler', 'an unnamed compiler').strip()}.",
        machine(context),
        "",
        "| routine | n | routine, GB/s | standard library, GB/s | ratio | cv, routine / standard |",
        "|---|---:|---:|---:|---:|---:|",
    ]
    keys = sorted({(r, n) for r, n, _ in medians}, key=lambda key: (ROUTINES.index(key[0]), key[1]))
    for routine, n in keys:
        own = medians.get((routine, n, "routine"))
        standard = medians.get((routine, n, "standard"))
        ratio = None if own is None or standard is None else own / standard
        own_cv = spreads.get((routine, n, "routine"))
        standard_cv = spreads.get((routine, n, "standard"))
        spread = "-"
        if own_cv is not None or standard_cv is not None:
            spread = f"{shown(own_cv, '.0%')} / {shown(standard_cv, '.0%')}"
        lines.append(
            f"| {routine} | {n:,} | {shown(own, '.2f', 1e9)} | {shown(standard, '.2f', 1e9)} "
            f"| {shown(ratio, '.2f')} | {spread} |"
        )

    # Say which side the filter left out, since a "-" alone does not.
    sides = {side for _, _, side in medians}
    if sides == {"routine"}:
        lines += ["", "No standard-library figures: the filter selected only the routines."]
    elif sides == {"standard"}:
        lines += ["", "No figures for the routines: the filter selected only the standard library."]
    elif len(medians) < 2 * len(keys):
        lines += ["", "Some rows have one side only: the filter did not select the other."]
    return lines


def main():
    parser = Parser(description=__doc__)
    parser.add_argument("benchmark", help="path of the array-demo-bench executable")
    parser.add_argument("--repetitions", type=positive(int), default=20)
    parser.add_argument(
        "--min-time", type=positive(float), default=0.2, help="seconds per repetition"
    )
    parser.add_argument("--filter", default=".", help="regular expression of benchmarks to run")
    try:
        options = parser.parse_args()
        lines = table(options, run(options))
        sys.stdout.write("".join(line + "\n" for line in lines))
        sys.stdout.flush()
    except Failure as failure:
        sys.exit(f"ratios.py: {failure}")
    except OSError as error:
        # Python flushes standard output again at exit, which would fail once more and say so.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        sys.exit(f"ratios.py: cannot write standard output: {error.strerror}")


if __name__ == "__main__":
    main()
