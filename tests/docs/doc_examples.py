"""Runs the examples of a Markdown guide as a reader would copy them.

Every fenced code block of the file (or of one section of it) is either run
or marked, in an HTML comment on the line before it, as not runnable here
with the reason:

    <!-- not run: needs the controller itself -->

or, for a block another test runs (and checks what it prints), naming that
test's file, which must exist and name the guide:

    <!-- run by tests/python/test_guide_example.py -->

A block of another language than sh, bash or python must be marked so. The
others run in order, in a folder of their own, in one shell, so that a
variable or an exported name set by one block is there for the next; a
python block runs in its own interpreter with the shell's exported names.
A block that starts a program the reader would leave running in a terminal
of its own (a server) is marked to run in the background, and the next
block waits for the line that says it is ready:

    <!-- run in the background; ready at "kvtrn5-tango: serving" -->

A block passes when each of its commands succeeds (a python block: when it
ends with status 0). Whatever the document started is ended when it is done.

    doc_examples.py FILE [--section HEADING] [--link NAME=PATH]... [--program NAME=PATH]...

--link makes NAME in the work folder point at PATH (the build tree as
"build", say); --program puts PATH on the PATH as NAME (a program as
installed). Exit status 0 when every block ran, 1 when one failed, 2 when a
block is neither runnable nor marked.
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

RUNNABLE = {"sh": "shell", "bash": "shell", "shell": "shell", "python": "python", "py": "python"}
DIRECTIVE = re.compile(r"<!--\s*(.*?)\s*-->\s*$")
FENCE = re.compile(r"^(\s*)(```+|~~~+)\s*([\w+-]*)")
BLOCK_SECONDS = 180
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class Block:
    def __init__(self, line, language, text, directive):
        self.line = line  # where it starts in the file, from 1
        self.language = language
        self.text = text
        self.directive = directive  # the comment before it, or ""

    @property
    def skipped_because(self):
        match = re.match(r"not run:\s*(.+)", self.directive)
        return match.group(1) if match else None

    @property
    def run_by(self):
        match = re.match(r"run by (\S+)", self.directive)
        return match.group(1) if match else None

    @property
    def background(self):
        return self.directive.startswith("run in the background")

    @property
    def ready_at(self):
        match = re.search(r'ready at "([^"]+)"', self.directive)
        return match.group(1) if match else None

    def describe(self):
        return f"line {self.line} ({self.language or 'no language'})"


def section_lines(text, section=None):
    """The lines of `text`, or of the section whose heading is `section` (up
    to the next heading of the same or a higher level), and the number of
    the first."""
    lines = text.splitlines()
    if not section:
        return lines
    level, start = None, 0
    for number, line in enumerate(lines):
        heading = re.match(r"^(#+)\s+(.*?)\s*$", line)
        if not heading:
            continue
        if level is None and heading.group(2) == section:
            level, start = len(heading.group(1)), number
        elif level is not None and len(heading.group(1)) <= level:
            return lines[start:number]
    if level is None:
        raise SystemExit(f"no section {section!r}")
    return lines[start:]


def blocks_of(text, section=None):
    """The fenced blocks of `text`, or of one section of it."""
    lines = text.splitlines()
    chosen = section_lines(text, section)
    # Where the section starts, to number the blocks by the file's lines.
    offset = next(k for k in range(len(lines)) if lines[k:k + len(chosen)] == chosen) if chosen else 0
    found = []
    number = 0
    while number < len(chosen):
        fence = FENCE.match(chosen[number])
        if not fence:
            number += 1
            continue
        marker, language = fence.group(2), fence.group(3).lower()
        previous = next((chosen[k] for k in range(number - 1, -1, -1) if chosen[k].strip()), "")
        directive = DIRECTIVE.search(previous)
        body = []
        number += 1
        while number < len(chosen) and not chosen[number].strip().startswith(marker):
            body.append(chosen[number])
            number += 1
        first = offset + number - len(body) + 1
        found.append(Block(first, language, "\n".join(body) + "\n", directive.group(1) if directive else ""))
        number += 1
    return found


class Reader:
    """A reader's terminal: one shell for the document, a work folder, and
    what was started in the background."""

    def __init__(self, folder, environment):
        self.folder = folder
        self.environment = environment
        self.status_read, status_write = os.pipe()
        self.shell = subprocess.Popen(["bash", "--norc", "--noprofile"], stdin=subprocess.PIPE, cwd=folder,
                                      env=environment, text=True, pass_fds=(status_write,),
                                      start_new_session=True)
        os.close(status_write)
        self.status = os.fdopen(self.status_read)
        self.send(f"exec 3>&{status_write}; set -o pipefail; set -E")
        self.count = 0

    def send(self, line):
        self.shell.stdin.write(line + "\n")
        self.shell.stdin.flush()

    def files(self, suffix):
        self.count += 1
        return os.path.join(self.folder, f".block{self.count}{suffix}")

    def run_shell(self, block):
        script, output, env = self.files(".sh"), self.files(".out"), self.files(".env")
        with open(script, "w") as f:
            f.write(block.text)
        if block.background:
            self.send(f"( source {script} ) >{output} 2>&1 </dev/null &")
            self.send(f"env -0 >{env}; echo 0 >&3")
        else:
            # The first command that fails ends the block with its status.
            self.send(f"trap 'return 2>/dev/null' ERR; source {script} >{output} 2>&1 </dev/null; __status=$?; trap - ERR; "
                      f"env -0 >{env}; echo $__status >&3")
        status = self.wait_status(output)
        self.load_environment(env)
        if block.background and block.ready_at:
            self.wait_for_line(output, block.ready_at)
        return status, output

    def wait_status(self, output):
        line = self.status.readline()
        if not line:
            raise RuntimeError("the shell ended:\n" + read(output))
        return int(line)

    def wait_for_line(self, output, pattern):
        deadline = time.monotonic() + BLOCK_SECONDS
        while time.monotonic() < deadline:
            if re.search(pattern, read(output)):
                return
            time.sleep(0.1)
        raise RuntimeError(f"no line matching {pattern!r} within {BLOCK_SECONDS} s:\n" + read(output))

    def load_environment(self, path):
        with open(path, "rb") as f:
            pairs = [item.split(b"=", 1) for item in f.read().split(b"\0") if b"=" in item]
        self.environment = {key.decode(): value.decode() for key, value in pairs}

    def run_python(self, block):
        output = self.files(".out")
        with open(output, "w") as out:
            done = subprocess.run([sys.executable, "-"], input=block.text, cwd=self.folder, env=self.environment,
                                  stdout=out, stderr=subprocess.STDOUT, text=True, timeout=BLOCK_SECONDS)
        return done.returncode, output

    def close(self):
        """Ends the shell and everything the document started."""
        try:
            self.shell.stdin.close()
        except OSError:
            pass
        for sig in (signal.SIGTERM, signal.SIGKILL):
            try:
                os.killpg(self.shell.pid, sig)
            except ProcessLookupError:
                break
            deadline = time.monotonic() + 30
            # The shell is reaped as it ends: a zombie still counts in its group.
            while time.monotonic() < deadline and (self.shell.poll() is None or group_alive(self.shell.pid)):
                time.sleep(0.1)
            if self.shell.poll() is not None and not group_alive(self.shell.pid):
                break
        self.shell.wait()
        self.status.close()


def group_alive(group):
    try:
        os.killpg(group, 0)
        return True
    except ProcessLookupError:
        return False


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def prepared_environment(folder, links, programs):
    for name, target in links:
        os.symlink(os.path.abspath(target), os.path.join(folder, name))
    bin_folder = os.path.join(folder, ".bin")
    os.mkdir(bin_folder)
    for name, target in programs:
        os.symlink(os.path.abspath(target), os.path.join(bin_folder, name))
    environment = dict(os.environ, PATH=bin_folder + os.pathsep + os.environ.get("PATH", ""))
    # What the programs keep for the user stays in the work folder.
    for name in ("XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_STATE_HOME"):
        path = os.path.join(folder, "." + name.lower())
        os.mkdir(path, 0o700)
        environment[name] = path
    return environment


def names_guide(test_file, guide):
    """The test file exists and names the guide's file."""
    try:
        with open(os.path.join(ROOT, test_file)) as f:
            return os.path.basename(guide) in f.read()
    except OSError:
        return False


def pair(text):
    name, _, path = text.partition("=")
    if not name or not path:
        raise argparse.ArgumentTypeError(f"NAME=PATH, not {text!r}")
    return name, path


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("file")
    parser.add_argument("--section")
    parser.add_argument("--link", type=pair, action="append", default=[])
    parser.add_argument("--program", type=pair, action="append", default=[])
    args = parser.parse_args()
    with open(args.file) as f:
        blocks = blocks_of(f.read(), args.section)
    unmarked = [block for block in blocks
                if block.language not in RUNNABLE and block.skipped_because is None and block.run_by is None]
    for block in unmarked:
        print(f"{args.file}: block at {block.describe()} is neither runnable nor marked '<!-- not run: why -->'")
    wrongly_named = [block for block in blocks if block.run_by and not names_guide(block.run_by, args.file)]
    for block in wrongly_named:
        print(f"{args.file}: block at {block.describe()} is said to be run by {block.run_by}, "
              f"which does not exist or does not name {os.path.basename(args.file)}")
    if unmarked or wrongly_named:
        return 2
    folder = tempfile.mkdtemp(prefix="doc-examples-")
    reader = Reader(folder, prepared_environment(folder, args.link, args.program))
    failed = False
    try:
        for block in blocks:
            if block.skipped_because is not None:
                print(f"skipped {block.describe()}: {block.skipped_because}")
                continue
            if block.run_by is not None:
                print(f"left to {block.run_by}: {block.describe()}")
                continue
            started = time.monotonic()
            if RUNNABLE[block.language] == "shell":
                status, output = reader.run_shell(block)
            else:
                status, output = reader.run_python(block)
            print(f"{'ran' if status == 0 else 'FAILED'} {block.describe()} in {time.monotonic() - started:.1f} s")
            if status != 0:
                print(f"--- the block (status {status}):\n{block.text}--- its output:\n{read(output)}---")
                failed = True
                break
    except (RuntimeError, subprocess.TimeoutExpired) as error:
        print(f"FAILED: {error}")
        failed = True
    finally:
        reader.close()
        shutil.rmtree(folder, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
