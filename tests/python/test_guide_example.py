"""The Python guide's first script runs as printed: on a port, and against the simulator."""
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


if __name__ == "__main__":
    unittest.main()
