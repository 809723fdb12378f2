"""Motor over the simulated controller: the bytes on the line, the fields, the reports."""
import unittest

import kvtrn5
from sim_fixture import TYPES, MotorOverSimulator, printed

TS_HLQ = 37781.28   # steps per turn
RBX_ONK = 24153.6


class ConnectTest(MotorOverSimulator):
    def test_greets_reads_positions_and_speed_and_says_so(self):
        self.sim.set_steps(1, 2012)
        m = self.connect()
        self.assertEqual(self.sim.commands, ["z00", "b10", "b20", "b30", "bs0"])
        self.assertEqual(self.connect_report, "KV-TRN5\nv1.0\nMotor Connected!\n")
        self.assertEqual(m.state, 1)
        self.assertEqual(m.mnum, 3)
        self.assertEqual(m.speed, 100)
        self.assertEqual(m.SPC, [TS_HLQ, RBX_ONK, TS_HLQ])
        self.assertEqual(m.motor_pos, [0, 2012, 0])
        self.assertEqual(m.motor_angle, [0.0, 29.988076311605724, 0.0])
        self.assertEqual(m.mtype, ["RBX-ONK", "TS-HLQ"])
        self.assertEqual(m.PSClib, [RBX_ONK, TS_HLQ])
        self.assertEqual(m.serial, self.sim.port)

    def test_without_types_every_channel_is_rbx_onk(self):
        m = self.connect(types=[])
        self.assertEqual(m.SPC, [RBX_ONK] * 3)

    def test_bad_setup_is_a_value_error_before_the_port_opens(self):
        # The port does not exist: a failure to open it would be an IoError.
        cases = [
            (3, ["TS-HLQ", "XYZ", "TS-HLQ"], "unknown motor type"),
            (4, TYPES + ["TS-HLQ"], "channel count 4"),
            (3, ["TS-HLQ"], "1 motor types given for 3 channels"),
        ]
        for mnum, types, fragment in cases:
            with self.subTest(mnum=mnum, types=types):
                with self.assertRaises(ValueError) as caught:
                    kvtrn5.Motor("/nonexistent/port", mnum, types, settle_wait=0)
                self.assertNotIsInstance(caught.exception, kvtrn5.IoError)
                self.assertIn(fragment, str(caught.exception))

    def test_settle_wait_must_be_a_sensible_number_of_seconds(self):
        for seconds in (-1.0, float("nan"), 1e9):
            with self.subTest(seconds=seconds), self.assertRaises(ValueError):
                kvtrn5.Motor(self.sim.port, 3, TYPES, settle_wait=seconds)
        self.assertEqual(self.sim.commands, [])


class MoveTest(MotorOverSimulator):
    def test_degrees_become_truncated_steps_and_the_angle_is_read_back(self):
        m = self.connect()
        cases = [
            # channel, angle, command, steps the controller reports, angle read back
            (0, 30.0, "a13148", 3148, 29.99580744749781),
            (1, 30.0, "a22012", 2012, 29.988076311605724),
            (0, -30.0, "a1-3148", -3148, -29.99580744749781),
            (1, 0.5, "a233", 33, 360.0 * 33 / RBX_ONK),
            (2, 1, "a3104", 104, 360.0 * 104 / TS_HLQ),
        ]
        for channel, angle, command, steps, angle_back in cases:
            with self.subTest(channel=channel, angle=angle):
                self.sim.set_steps(channel, 0)
                m.get_pos(channel)
                sent, result = self.new_commands(m.run, channel, angle)
                self.assertEqual(result, 1)
                self.assertEqual(sent, [command, f"b{channel + 1}0"])
                self.assertEqual(self.sim.steps(channel), steps)
                self.assertEqual(m.motor_pos[channel], steps)
                self.assertEqual(m.motor_angle[channel], angle_back)
        self.assertEqual(self.sim.violations, 0)

    def test_reset_moves_back_by_the_angle_read(self):
        m = self.connect()
        m.run(0, 30.0)
        sent, result = self.new_commands(m.reset, 0)
        self.assertIsNone(result)
        self.assertEqual(sent, ["a1-3148", "b10"])
        self.assertEqual(self.sim.steps(0), 0)
        self.assertEqual(m.motor_angle[0], 0.0)

    def test_a_channel_outside_the_ones_in_use_sends_nothing(self):
        m = self.connect(types=["TS-HLQ", "TS-HLQ"], mnum=2)
        for call in (lambda: m.run(2, 30.0), lambda: m.get_pos(-1), lambda: m.run_continue(3, 1)):
            with self.subTest(call=call), self.assertRaises(IndexError):
                self.new_commands(call)
        self.assertEqual(len(self.sim.commands), 4)


class CommandTest(MotorOverSimulator):
    def test_each_operation_sends_its_commands(self):
        m = self.connect()
        cases = [
            # operation, commands, what it returns
            (lambda: m.set_speed(150), ["d0150", "bs0"], 1),
            (lambda: m.set_speed(80), ["d080", "bs0"], 1),
            (lambda: m.get_speed(), ["bs0"], 1),
            (lambda: m.get_pos(1), ["b20"], 1),
            (lambda: m.run_continue(0, -1), ["c1-1"], 1),
            (lambda: m.run_continue(0, 0), ["c10", "b10"], 1),
            (lambda: m.run_continue(2, 1), ["c31"], 1),
            (lambda: m.run_continue(2, 0), ["c30", "b30"], 1),
            (lambda: m.save_pos(), ["e00"], 1),
            (lambda: m.clear_pos(), ["f00"], 1),
            (lambda: m.send_cmd("bs0"), ["bs0"], ["80"]),
        ]
        for operation, commands, returned in cases:
            with self.subTest(commands=commands):
                sent, result = self.new_commands(operation)
                self.assertEqual(sent, commands)
                self.assertEqual(result, returned)
        self.assertEqual(self.sim.violations, 0)

    def test_fields_follow_the_controller(self):
        m = self.connect()
        m.set_speed(150)
        self.assertEqual((m.speed, self.sim.pulse_duration), (150, 150))

        m.run_continue(0, -1)
        self.assertTrue(self.sim.running(0))
        m.run_continue(0, 0)
        self.assertFalse(self.sim.running(0))
        self.assertEqual(m.motor_pos[0], self.sim.steps(0))
        self.assertLess(m.motor_pos[0], 0)

        m.save_pos()
        self.assertEqual(self.sim.eeprom, [m.motor_pos[0], 0, 0])

        m.run(1, 30.0)
        m.clear_pos()  # zeroes the fields without reading them
        self.assertEqual(m.motor_pos, [0, 0, 0])
        self.assertEqual(m.motor_angle, [0.0, 0.0, 0.0])
        self.assertEqual(self.sim.steps(1), 0)

    def test_a_bad_run_direction_sends_nothing(self):
        m = self.connect()
        sent, _ = self.new_commands(self.assertRaises, ValueError, m.run_continue, 0, 2)
        self.assertEqual(sent, [])

    def test_fields_are_fresh_read_only_lists(self):
        m = self.connect()
        positions = m.motor_pos
        positions[0] = 99
        self.assertEqual(m.motor_pos[0], 0)
        m.run(0, 30.0)
        self.assertEqual(positions, [99, 0, 0])
        self.assertEqual(m.motor_pos[0], 3148)
        with self.assertRaises(AttributeError):
            m.motor_angle = [0.0, 0.0, 0.0]

    def test_disconnect_stores_and_closes_once(self):
        m = self.connect()
        m.run(0, 30.0)
        report, result = printed(m.disconnect)
        self.assertIsNone(result)
        self.assertEqual(report, "Save Position to EEPROM!\n")
        self.assertEqual(m.state, 0)
        self.assertEqual(self.sim.eeprom, [3148, 0, 0])
        sent, _ = self.new_commands(m.disconnect)
        self.assertEqual(sent, [])
        self.assertIn("closed", repr(m))


class ReportTest(MotorOverSimulator):
    def test_reports_on_sys_stdout_only_when_asked(self):
        m = self.connect()
        cases = [
            (lambda: m.get_pos(0, ifprint=True), "Motor 1 position: 0.0\n"),
            (lambda: m.get_pos(0), ""),
            (lambda: m.run(0, 30.0, ifprint=True),
             "Motor 1 position: 29.99580744749781\nMotor 1 rotation finished!\n"),
            (lambda: m.run(0, -30.0), ""),
            (lambda: m.reset(0, ifprint=True), "Motor 1 position: 0.0\nMotor 1 rotation finished!\n"),
            (lambda: m.get_speed(ifprint=True), "Set motor speed : ['100']\n"),
            (lambda: m.set_speed(150, ifprint=True), "Set motor speed : ['150']\n"),
            (lambda: m.set_speed(100), ""),
            (lambda: m.save_pos(ifprint=True), "Save Position to EEPROM!\n"),
            (lambda: m.clear_pos(ifprint=True), "Clear Motor Data!\n"),
            (lambda: m.clear_pos(), ""),
        ]
        for operation, expected in cases:
            with self.subTest(expected=expected):
                report, _ = printed(operation)
                self.assertEqual(report, expected)

    def test_reports_follow_print_into_the_same_stream(self):
        m = self.connect()

        def interleaved():
            print("before")
            m.get_pos(0, ifprint=True)
            print("after")

        report, _ = printed(interleaved)
        self.assertEqual(report, "before\nMotor 1 position: 0.0\nafter\n")


if __name__ == "__main__":
    unittest.main()
