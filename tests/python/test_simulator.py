"""kvtrn5.Simulator: its options, faults by name, its EEPROM file, closing it."""
import tempfile
import unittest
from pathlib import Path

import kvtrn5
from sim_fixture import TYPES, printed


def connect(sim):
    return printed(kvtrn5.Motor, sim.port, 3, TYPES, settle_wait=0)[1]


class SimulatorTest(unittest.TestCase):
    def test_faults_listed_at_the_start_strike_in_turn(self):
        # The connection that fails sends three commands (z00, b10 and e00 as it
        # closes), the next one five, the move two; then the line is gone.
        with kvtrn5.Simulator(speedup=1000, faults=["no-token", ("hang-up-after", 10)]) as sim:
            with self.assertRaises(kvtrn5.MissingTokenError):
                connect(sim)
            m = connect(sim)
            m.run(0, 30.0)
            with self.assertRaises(kvtrn5.IoError):
                m.get_pos(0)
            self.assertEqual(sim.steps(0), 3148)

    def test_a_fault_is_named_as_kvtrn5_sim_names_it(self):
        with kvtrn5.Simulator() as sim:
            cases = [
                (lambda: sim.inject("no-such-fault"), 'unknown fault "no-such-fault" (known: none, silent, '),
                (lambda: sim.inject("silent", 3), 'fault "silent" takes no command count'),
                (lambda: kvtrn5.Simulator(faults=["Silent"]), 'unknown fault "Silent"'),
            ]
            for call, message in cases:
                with self.subTest(message=message), self.assertRaises(ValueError) as caught:
                    call()
                self.assertIn(message, str(caught.exception))

    def test_none_disarms_faults_that_have_not_struck(self):
        with kvtrn5.Simulator(faults=["silent", "non-ascii", "none"]) as sim:
            m = connect(sim)
            self.assertEqual(m.get_pos(0), 1)

    def test_bad_options_are_value_errors(self):
        for options in ({"speedup": 0}, {"speedup": float("nan")}, {"baud": -1}):
            with self.subTest(options=options), self.assertRaises(ValueError):
                kvtrn5.Simulator(**options)

    def test_the_eeprom_file_gives_the_positions_at_power_up_and_keeps_them(self):
        with tempfile.TemporaryDirectory() as folder:
            eeprom = Path(folder) / "eeprom.txt"
            eeprom.write_text("3148\n-2012\n0\n")
            with kvtrn5.Simulator(speedup=1000, eeprom=eeprom) as sim:
                m = connect(sim)
                self.assertEqual(m.motor_pos, [3148, -2012, 0])
                m.reset(0)
                printed(m.disconnect)
                self.assertEqual(sim.eeprom, [0, -2012, 0])
            self.assertEqual(eeprom.read_text().split(), ["0", "-2012", "0"])

    def test_a_closed_simulator_has_hung_up(self):
        sim = kvtrn5.Simulator(speedup=1000)
        m = connect(sim)
        with sim:
            pass
        with self.assertRaisesRegex(ValueError, "the simulator is closed"):
            sim.port
        with self.assertRaises(kvtrn5.IoError):
            m.get_pos(0)


if __name__ == "__main__":
    unittest.main()
