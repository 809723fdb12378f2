"""A program's --help and a guide's table of its options name the same
options: the options --help lists (a line starting with "-") against the
first column of the table in the guide's section.

    help_options.py PROGRAM FILE SECTION

Exit status 0 when they agree, 1 when not (both lists are printed)."""
import re
import subprocess
import sys

from doc_examples import section_lines


def help_options(program):
    text = subprocess.run([program, "--help"], capture_output=True, text=True, check=True).stdout
    names = set()
    for line in text.splitlines():
        if re.match(r"  -", line):
            # "  -h, --help            show this text": the options before the text
            names.update(re.findall(r"--?[\w-]+", line.strip().split("  ")[0]))
    return names


def table_options(lines):
    names = set()
    for line in lines:
        if line.startswith("|") and "-" in line:
            first = line.split("|")[1]
            names.update(re.findall(r"`(--?[\w-]+)", first))
    return names


def main():
    program, path, section = sys.argv[1:4]
    with open(path) as f:
        documented = table_options(section_lines(f.read(), section))
    shown = help_options(program)
    if documented == shown:
        print(f"{program} --help and {path} ({section}) name the same options: {' '.join(sorted(shown))}")
        return 0
    print(f"only in --help: {sorted(shown - documented)}\nonly in {path}: {sorted(documented - shown)}")
    return 1


if __name__ == "__main__":
    sys.exit(main())
