"""Leaving a with block, dropping a Motor, ending a script: each stores the positions."""
import contextlib
import io
import textwrap
import unittest

from sim_fixture import MotorOverSimulator, printed, run_python


class WithBlockTest(MotorOverSimulator):
    def test_leaving_the_block_stores_the_positions_and_closes(self):
        def session():
            with self.connect() as m:
                m.run(0, 30.0)
            return m

        report, m = printed(session)
        self.assertTrue(report.endswith("Save Position to EEPROM!\n"), report)
        self.assertEqual(self.sim.commands[-1], "e00")
        self.assertEqual(self.sim.eeprom, [3148, 0, 0])
        self.assertEqual(m.state, 0)

    def test_a_block_that_raises_stores_too_and_its_error_goes_on(self):
        m = self.connect()

        def failing_session():
            with self.assertRaisesRegex(RuntimeError, "experiment failed"), m:
                m.run(1, 30.0)
                raise RuntimeError("experiment failed")

        report, _ = printed(failing_session)
        self.assertEqual(report, "Save Position to EEPROM!\n")
        self.assertEqual(self.sim.eeprom, [0, 2012, 0])
        self.assertEqual(m.state, 0)

    def test_when_the_block_raised_a_failed_store_is_only_reported(self):
        m = self.connect()
        with contextlib.redirect_stderr(io.StringIO()) as err:
            with self.assertRaisesRegex(RuntimeError, "experiment failed"), m:
                self.sim.inject("hang-up-after", 0)
                raise RuntimeError("experiment failed")
        self.assertIn(f"Positions not stored on leaving the with block for {self.sim.port}: ", err.getvalue())
        self.assertEqual(m.state, 1)

    def test_when_the_block_ended_well_a_failed_store_raises(self):
        m = self.connect()
        with self.assertRaises(OSError), m:
            self.sim.inject("hang-up-after", 0)
        self.assertEqual(m.state, 1)


class DroppedMotorTest(MotorOverSimulator):
    def test_dropping_an_open_motor_stores_the_positions(self):
        m = self.connect()
        m.run(0, -30.0)

        def drop():
            nonlocal m
            m = None

        report, _ = printed(drop)
        self.assertEqual(report, "Save Position to EEPROM!\n")
        self.assertEqual(self.sim.eeprom, [-3148, 0, 0])

    def test_dropping_a_motor_whose_line_is_gone_reports_on_stderr(self):
        m = self.connect()
        self.sim.inject("hang-up-after", 0)
        with contextlib.redirect_stderr(io.StringIO()) as err:
            del m
        self.assertIn(f"Positions not stored on closing {self.sim.port}: ", err.getvalue())

    def test_a_script_that_ends_with_an_open_motor_stores_the_positions(self):
        script = textwrap.dedent("""
            import sys
            import kvtrn5
            m = kvtrn5.Motor(sys.argv[1], 3, ["TS-HLQ", "RBX-ONK", "TS-HLQ"], settle_wait=0)
            m.run(2, 30.0)
            print("moved")
        """)
        result = run_python("-c", script, self.sim.port)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")
        self.assertTrue(result.stdout.endswith("moved\nSave Position to EEPROM!\n"), result.stdout)
        self.assertEqual(self.sim.eeprom, [0, 0, 3148])


if __name__ == "__main__":
    unittest.main()
