#!/usr/bin/env python3
"""Tests of ratios.py, run against stand-ins for the benchmark: its table from a known report, the
minimum time in the form that each version of the benchmark library takes, and one plain line on
standard error, with a non-zero status, for every way in which it can fail."""

import json
import os
import stat
import subprocess
import sys
import tempfile
import textwrap
import unittest

RATIOS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ratios.py")

# What the benchmark reports for max at n = 16, over repetitions.
REPORT = {
    "context": {
        "num_cpus": 2,
        "mhz_per_cpu": 3000,
        "caches": [
            {"type": "Data", "level": 1, "size": 32768, "num_sharing": 1},
            {"type": "Unified", "level": 3, "size": 33554432, "num_sharing": 2},
        ],
        "compiler": "g++ 12.2.0",
    },
    "benchmarks": [
        {"run_name": "max/routine/16", "aggregate_name": "mean", "bytes_per_second": 9e9},
        {"run_name": "max/routine/16", "aggregate_name": "median", "bytes_per_second": 3e9},
        {"run_name": "max/routine/16", "aggregate_name": "cv", "bytes_per_second": 0.05},
        {"run_name": "max/standard/16", "aggregate_name": "median", "bytes_per_second": 2e9},
        {"run_name": "max/standard/16", "aggregate_name": "cv", "bytes_per_second": 0.1},
    ],
}


class Ratios(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)

    def stand_in(self, body):
        """An executable that runs the given Python code in place of the benchmark."""
        path = os.path.join(self.folder.name, "bench")
        with open(path, "w", encoding="utf-8") as script:
            script.write(f"#!{sys.executable}\n{textwrap.dedent(body)}")
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
        return path

    def reporting(self, text):
        """A stand-in that prints the given text."""
        return self.stand_in(f"import sys\nsys.stdout.write({text!r})\n")

    def ratios(self, *arguments, stdout=subprocess.PIPE):
        return subprocess.run(
            [sys.executable, RATIOS, *arguments],
            stdout=stdout,
            stderr=subprocess.PIPE,
            text=True,
            check=False,
        )

    def assertFailsInOneLine(self, completed, message):
        self.assertNotEqual(completed.returncode, 0)
        self.assertEqual(completed.stderr, f"ratios.py: {message}\n")
        if completed.stdout is not None:
            self.assertEqual(completed.stdout, "")

    def test_prints_the_medians_their_ratio_and_spread_below_the_compiler_and_machine(self):
        completed = self.ratios(self.reporting(json.dumps(REPORT)))
        self.assertEqual(completed.returncode, 0, completed.stderr)
        self.assertEqual(
            completed.stdout.splitlines(),
            [
                "Built with g++ 12.2.0.",
                "Run on 2 CPUs at 3000 MHz; caches: L1 data 32 KiB, L3 unified 32 MiB shared by 2.",
                "",
                "| routine | n | routine, GB/s | standard library, GB/s | ratio |"
                " cv, routine / standard |",
                "|---|---:|---:|---:|---:|---:|",
                "| max | 16 | 3.00 | 2.00 | 1.50 | 5% / 10% |",
            ],
        )

    def test_gives_the_minimum_time_in_the_form_that_the_benchmark_library_takes(self):
        got = os.path.join(self.folder.name, "min_time")
        cases = [
            (
                "1.8 and later, which warn about seconds without a suffix",
                'if not min_time.endswith("s"): print("warning: no suffix", file=sys.stderr)',
                "0.5s",
            ),
            (
                "1.7, which refuses a suffix",
                'if min_time.endswith("s"): sys.exit("unrecognized flag: " + min_time)',
                "0.5",
            ),
        ]
        for name, library, expected in cases:
            with self.subTest(name):
                program = self.stand_in(
                    f"""
                    import sys
                    flags = dict(argument.split("=", 1) for argument in sys.argv[1:])
                    min_time = flags["--benchmark_min_time"]
                    {library}
                    if flags.get("--benchmark_list_tests") != "true":
                        with open({got!r}, "w", encoding="utf-8") as file:
                            file.write(min_time)
                        sys.stdout.write({json.dumps(REPORT)!r})
                    """
                )
                completed = self.ratios(program, "--min-time", "0.5")
                self.assertEqual((completed.returncode, completed.stderr), (0, ""))
                with open(got, encoding="utf-8") as file:
                    self.assertEqual(file.read(), expected)

    def test_fails_in_one_line(self):
        missing = os.path.join(self.folder.name, "missing")
        cases = [
            ("no such path", [missing], f"cannot run {missing}: No such file or directory"),
            ("a folder", [self.folder.name], f"{self.folder.name} is a folder, not the benchmark"),
            (
                "no repetitions",
                ["bench", "--repetitions", "0"],
                "argument --repetitions: 0 is not greater than 0 (--help lists the options)",
            ),
            (
                "negative repetitions",
                ["bench", "--repetitions", "-1"],
                "argument --repetitions: -1 is not greater than 0 (--help lists the options)",
            ),
            (
                "no benchmark",
                [],
                "the following arguments are required: benchmark (--help lists the options)",
            ),
        ]
        for name, arguments, message in cases:
            with self.subTest(name):
                self.assertFailsInOneLine(self.ratios(*arguments), message)

    def test_fails_in_one_line_for_a_program_that_is_not_the_benchmark(self):
        other = {"benchmarks": [{"run_name": "sort/16", "aggregate_name": "median"}]}
        cases = [
            ("text", "hello", "{} printed no benchmark report"),
            ("other JSON", [1, 2], "{} reported other benchmarks than array-demo-bench's"),
            ("other benchmarks", other, "{} reported other benchmarks than array-demo-bench's"),
            ("nothing reported", {"benchmarks": []}, "the benchmark reported no results"),
        ]
        for name, report, message in cases:
            with self.subTest(name):
                program = self.reporting(report if isinstance(report, str) else json.dumps(report))
                self.assertFailsInOneLine(self.ratios(program), message.format(program))

    def test_fails_in_one_line_where_the_benchmark_fails(self):
        cases = [
            ("status", "raise SystemExit(3)", "the benchmark exited with status 3"),
            ("signal", "import os, signal\nos.kill(os.getpid(), signal.SIGABRT)",
             "the benchmark was ended by SIGABRT"),
        ]
        for name, body, message in cases:
            with self.subTest(name):
                self.assertFailsInOneLine(self.ratios(self.stand_in(body)), message)

    @unittest.skipUnless(os.path.exists("/dev/full"), "no /dev/full here")
    def test_fails_in_one_line_where_standard_output_is_full(self):
        with open("/dev/full", "w", encoding="utf-8") as full:
            completed = self.ratios(self.reporting(json.dumps(REPORT)), stdout=full)
        message = "cannot write standard output: No space left on device"
        self.assertFailsInOneLine(completed, message)

    def test_fails_in_one_line_where_the_reader_of_standard_output_has_gone(self):
        reader, writer = os.pipe()
        os.close(reader)
        try:
            completed = self.ratios(self.reporting(json.dumps(REPORT)), stdout=writer)
        finally:
            os.close(writer)
        self.assertFailsInOneLine(completed, "cannot write standard output: Broken pipe")


if __name__ == "__main__":
    unittest.main()
