"""The Python guide's scripts run as printed: the first on a port and against the simulator, the sequence against the simulator."""
import re
import tempfile
import unittest
from pathlib import Path

import kvtrn5
from sim_fixture import run_python

GUIDE = Path(__file__).resolve().parents[2] / "docs" / "python.md"


def first_script_blocks():
    """The Python code blocks of the guide's "A first script" section."""
    section = GUIDE.read_text().split("\n## A first script\n", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"```python\n(.*?)```", section, re.DOTALL)


def sequence_block():
    """The Python code block of the guide's "Sequences" section."""
    section = GUIDE.read_text().split("\n## Sequences\n", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"```python\n(.*?)```", section, re.DOTALL)[0]


class GuideExampleTest(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = Path(folder.name)
        sweep_script, simulator_script = first_script_blocks()
        (self.folder / "sweep.py").write_text(sweep_script)
        (self.folder / "try_sweep.py").write_text(simulator_script)

    def assert_swept(self, result):
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("Motor 1 rotation finished!\n", result.stdout)
        # 45 degrees are 3019.2 steps of an RBX-ONK unit: each move goes 3019.
        self.assertIn("180 degrees: 12076 steps, 179.988 degrees\n", result.stdout)
        self.assertTrue(result.stdout.endswith("Save Position to EEPROM!\n"), result.stdout)

    def test_sweep_on_a_port(self):
        with kvtrn5.Simulator(speedup=100) as sim:
            result = run_python("sweep.py", sim.port, cwd=self.folder)
            self.assert_swept(result)
            self.assertEqual(sim.eeprom, [3148, 0, 0])
            self.assertEqual(sim.commands[-3:], ["a2-12076", "b20", "e00"])

    def test_sweep_against_the_simulator(self):
        self.assert_swept(run_python("try_sweep.py", cwd=self.folder))

    def test_the_sequence_example(self):
        (self.folder / "series.py").write_text(sequence_block())
        result = run_python("series.py", cwd=self.folder)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = [line for line in result.stdout.splitlines() if line.startswith("point ") or "of 8" in line]
        self.assertEqual(lines[0], "point 1, pass 1: 0.000 degrees")
        self.assertEqual(lines[3], "point 4, pass 1: 89.997 degrees")
        self.assertEqual(lines[-1], "completed 8 of 8")


if __name__ == "__main__":
    unittest.main()
