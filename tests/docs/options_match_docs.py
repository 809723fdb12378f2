"""Each program's options, as its --help (and so its manual page) lists them,
are the ones its table in the guides lists, with the same value names.

A guide marks the table of a program's options with a comment on the line
before it:

    <!-- options of kvtrn5-server -->
    | Option | What it does |
    |---|---|
    | `--port PATH` | ... |

usage: options_match_docs.py --program NAME=PATH... --docs FILE...
"""

import argparse
import os
import re
import subprocess
import sys

MARKER = re.compile(r"^<!-- options of (\S+) -->\s*$")
# "  -h, --help", "  --port PATH      offer ...", "  --fault NAME[:V[,V]] arm ..."
HELP_ROW = re.compile(r"^  (?:-\w, )?(--[\w-]+)(?: ([^\s-]\S*))?(?:\s|$)")
# `--port PATH`, `--help` in a table's first cell
DOCS_OPTION = re.compile(r"`(--[\w-]+)(?: ([^`]+))?`")


def help_options(path):
    """{"--port": "PATH", "--help": ""} from the program's --help, run without
    a display as a packaging build runs it."""
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env["QT_QPA_PLATFORM"] = "xcb"
    run = subprocess.run([path, "--help"], env=env, capture_output=True, text=True, timeout=60)
    if run.returncode != 0:
        sys.exit(f"{path} --help exited {run.returncode}: {run.stderr}")
    options = {}
    for line in run.stdout.splitlines():
        match = HELP_ROW.match(line)
        if match:
            options[match.group(1)] = match.group(2) or ""
    return options


def docs_tables(files):
    """{program: {option: value name}} from the marked tables, and where each
    table is."""
    tables, places = {}, {}
    for file in files:
        with open(file, encoding="utf-8") as f:
            lines = f.read().splitlines()
        for number, line in enumerate(lines):
            marker = MARKER.match(line)
            if not marker:
                continue
            program = marker.group(1)
            rows = []
            for row in lines[number + 1:]:
                if not row.startswith("|"):
                    break
                rows.append(row)
            if len(rows) < 3:
                sys.exit(f"{file}:{number + 1}: the options of {program} are marked, but no table follows")
            options = tables.setdefault(program, {})
            places.setdefault(program, []).append(f"{file}:{number + 1}")
            for row in rows[2:]:
                first_cell = row.split("|")[1]
                for name, value in DOCS_OPTION.findall(first_cell):
                    options[name] = value
    return tables, places


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", action="append", required=True, metavar="NAME=PATH")
    parser.add_argument("--docs", nargs="+", required=True)
    args = parser.parse_args()

    tables, places = docs_tables(args.docs)
    problems = []
    for spec in args.program:
        program, path = spec.split("=", 1)
        documented = tables.pop(program, None)
        if documented is None:
            problems.append(f"{program}: no table of its options in {', '.join(args.docs)}")
            continue
        listed = help_options(path)
        where = ", ".join(places[program])
        for name in sorted(listed.keys() - documented.keys()):
            problems.append(f"{program}: {name} is in --help but not in its table ({where})")
        for name in sorted(documented.keys() - listed.keys()):
            problems.append(f"{program}: {name} is in its table ({where}) but not in --help")
        for name in sorted(listed.keys() & documented.keys()):
            if listed[name] != documented[name]:
                problems.append(f"{program}: --help writes '{name} {listed[name]}'".rstrip() +
                                f", its table ({where}) '{name} {documented[name]}'".rstrip())
        print(f"{program}: {len(listed)} options, as in {where}")
    # A table for a program that is not built here (kvtrn5-tango without
    # Tango) is not checked.
    for program in tables:
        print(f"{program}: not built, its table ({', '.join(places[program])}) is not checked")
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
