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

    def test_a_fault_is_named_and_valued_as_kvtrn5_sim_takes_it(self):
        with kvtrn5.Simulator() as sim:
            cases = [
                (lambda: sim.inject("no-such-fault"), 'unknown fault "no-such-fault" (known: none, silent, '),
                (lambda: sim.inject("silent", 3), 'fault "silent" takes no values, not 1'),
                (lambda: sim.inject("split-end", 1, 2, 3), 'fault "split-end" takes at most 2, not 3'),
                (lambda: sim.inject("late-reply", -1), "reply delay must not be negative"),
                (lambda: sim.inject("late-reply", float("nan")), "at most 1000000000 ms"),
                (lambda: sim.inject("long-line", 0), "at least 1 byte"),
                (lambda: sim.inject("flood-move", 2.5), "whole number not below 0"),
                (lambda: sim.inject("hang-up-after", -1), "whole number not below 0"),
                (lambda: kvtrn5.Simulator(faults=["Silent"]), 'unknown fault "Silent"'),
                (lambda: kvtrn5.Simulator(faults=[()]), "a fault is a name or (name, value, ...)"),
            ]
            for call, message in cases:
                with self.subTest(message=message), self.assertRaises(ValueError) as caught:
                    call()
                self.assertIn(message, str(caught.exception))

    def test_fault_values_take_effect(self):
        with kvtrn5.Simulator(speedup=1000, baud=9600) as sim:
            m = connect(sim)
            # With their defaults both would fail: parts 700 ms apart are
            # broken off by a read's wait, a reply 5.1 s late misses its bound.
            for fault, value in (("split-line", 100), ("late-reply", 800)):
                with self.subTest(fault=fault):
                    sim.inject(fault, value)
                    self.assertEqual(m.get_pos(0), 1)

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

    def test_an_eeprom_file_it_cannot_use_is_an_os_error(self):
        with tempfile.TemporaryDirectory() as folder:
            garbled = Path(folder) / "garbled.txt"
            garbled.write_text("not a step count\n")
            for path in (Path(folder) / "missing-folder" / "eeprom.txt", garbled):
                with self.subTest(path=path), self.assertRaises(OSError) as caught:
                    kvtrn5.Simulator(eeprom=path)
                self.assertIn(str(path), str(caught.exception))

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
