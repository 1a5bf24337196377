#!/usr/bin/env python3
"""Checks the writes that strace logged, as `strace -e trace=write -xx -s SIZE` logs them, against
the report that the program writes. Each write to standard output must hand the system the rest
of the report's line whole, the lines in order: a write that is cut short leaves the rest of its
line to the next, and one that fails leaves the whole line. Each write to standard error must hold
one whole line, and there must be no write elsewhere. It says what is wrong, and exits with 1 where
anything is.

usage: writes.py LOG REPORT
"""

import re
import sys

WRITE = re.compile(r'write\((\d+), "((?:\\x[0-9a-f]{2})*)"(\.\.\.)?, \d+\) += (-?\d+)')


def writes(log):
    """Each write in the log: its descriptor, what it handed over, and what it returned."""
    for line in log.splitlines():
        found = WRITE.match(line)
        if found:
            if found.group(3):
                raise SystemExit(f"strace cut a write short in its log: {line}")
            data = bytes.fromhex(found.group(2).replace("\\x", ""))
            yield int(found.group(1)), data, int(found.group(4))


def problems(log, report):
    """What is wrong with the writes in log, one a line."""
    lines = report.splitlines(keepends=True)
    line = 0  # the line whose rest the next write to standard output must hand over
    written = 0  # how much of that line has been written
    for count, (descriptor, data, result) in enumerate(writes(log), 1):
        if descriptor == 2:
            if data.count(b"\n") != 1 or not data.endswith(b"\n"):
                yield f"write {count} hands standard error {data!r}, not one whole line"
        elif descriptor != 1:
            yield f"write {count} goes to descriptor {descriptor}"
        elif line == len(lines):
            yield f"write {count} hands standard output {data!r} after the whole report"
        elif data != lines[line][written:]:
            yield (f"write {count} hands standard output {data!r}, not the rest of line "
                   f"{line + 1}, {lines[line][written:]!r}")
            return
        elif result == len(data):
            line, written = line + 1, 0
        elif result > 0:
            written += result


def main(arguments):
    if len(arguments) != 2:
        raise SystemExit(__doc__.split("usage: ")[1].strip())
    # What strace says of a failed write is in the locale's language.
    with open(arguments[0], encoding="utf-8", errors="replace") as log, \
            open(arguments[1], "rb") as report:
        found = list(problems(log.read(), report.read()))
    for problem in found:
        print(problem, file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
