"""A settings path that cannot hold settings (a device, a FIFO, a folder, a
symbolic link) ends each program at start with one line on standard error and
status 2: it never hangs on a FIFO and never writes through the path."""
import os
import stat
import subprocess
import tempfile
import unittest

PROGRAMS = {name: os.environ.get(variable) for name, variable in
            [("kvtrn5-server", "KVTRN5_SERVER"), ("kvtrn5", "KVTRN5_WINDOW"), ("kvtrn5-demo", "KVTRN5_DEMO")]}


def null_device():
    status = os.stat("/dev/null")
    return stat.S_ISCHR(status.st_mode) and os.major(status.st_rdev) == 1 and os.minor(status.st_rdev) == 3


class SettingsPathRefused(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = folder.name

    def kinds(self):
        """Each kind of path: (what, path to make, how to make it)."""
        return [
            ("a device", "/dev/null", None, "is a device"),
            ("a FIFO", "fifo", os.mkfifo, "is a FIFO"),
            ("a folder", "folder", os.mkdir, "is a folder"),
            ("a link to a device", "link", lambda path: os.symlink("/dev/null", path), "is a symbolic link"),
        ]

    def run_program(self, program, path, config):
        arguments = [PROGRAMS[program]]
        if program == "kvtrn5-server":
            arguments += ["--port", "/dev/ttyUSB97", "--remote-listen", "127.0.0.1:0", "--no-journal"]
        if program != "kvtrn5-demo":  # the demo keeps its settings in the default file alone
            arguments += ["--settings", path]
        environment = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_CONFIG_HOME=config,
                           XDG_RUNTIME_DIR=self.folder)
        return subprocess.run(arguments, env=environment, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=60)

    def test_every_program_refuses_at_start_in_one_line(self):
        for program, executable in PROGRAMS.items():
            if not executable:
                continue
            for what, name, make, said in self.kinds():
                with self.subTest(program=program, kind=what):
                    config = tempfile.mkdtemp(dir=self.folder)
                    if program == "kvtrn5-demo":
                        os.mkdir(os.path.join(config, "kvtrn5"))
                        path = os.path.join(config, "kvtrn5", "settings.json")
                        if make is None:
                            os.symlink(name, path)
                            said = "is a symbolic link"
                    else:
                        path = name if make is None else os.path.join(self.folder, program + name)
                    if make is not None and not os.path.lexists(path):
                        make(path)
                    ended = self.run_program(program, path, config)
                    self.assertEqual(ended.returncode, 2, ended.stderr)
                    lines = [line for line in ended.stderr.splitlines() if not line.startswith("QStandardPaths:")]
                    self.assertEqual(len(lines), 1, ended.stderr)
                    self.assertTrue(lines[0].startswith(f"{program}: {path} {said}, not a regular file"), lines[0])
                    self.assertTrue(null_device())


if __name__ == "__main__":
    unittest.main()
