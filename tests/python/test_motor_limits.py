"""Absolute moves with move_to, and soft limits that refuse a move before anything is sent."""
import contextlib
import io
import math
import unittest

import kvtrn5
from sim_fixture import TYPES, MotorOverSimulator

TS_HLQ = 37781.28   # steps per turn of channels 0 and 2
RBX_ONK = 24153.6   # of channel 1


def printed_free(call, *args):
    """`call` with what it prints kept out of the test's output."""
    with contextlib.redirect_stdout(io.StringIO()):
        return call(*args)


def steps_at(angle, steps_per_turn=TS_HLQ):
    """The step count of an angle, as the controller would stand there."""
    return int(angle * steps_per_turn / 360.0)


class MoveToTest(MotorOverSimulator):
    def test_moves_by_the_target_less_the_angle_read(self):
        m = self.connect()
        cases = [
            # target, command sent, steps after
            (30.0, "a13148", 3148),
            (30.0, "a10", 3148),            # 0.004 degrees short of 30: less than a step
            (-30.0, "a1-6296", -3148),
            (0.0, "a13148", 0),
        ]
        for target, command, steps in cases:
            with self.subTest(target=target):
                sent, result = self.new_commands(m.move_to, 0, target)
                self.assertEqual(result, 1)
                self.assertEqual(sent, [command, "b10"])
                self.assertEqual(self.sim.steps(0), steps)
                self.assertEqual(m.motor_pos[0], steps)

    def test_refusals_are_the_runs_own(self):
        m = self.connect()
        for channel, target, error in [(3, 10.0, IndexError), (0, math.nan, kvtrn5.MotorValueError),
                                       (0, math.inf, kvtrn5.MotorValueError)]:
            with self.subTest(channel=channel, target=target):
                sent, _ = self.new_commands(self.assertRaises, error, m.move_to, channel, target)
                self.assertEqual(sent, [])


class LimitsTest(MotorOverSimulator):
    LIMITS = [(-10.0, 30.0), None, (0.0, 45.0)]

    def connect_limited(self):
        return printed_free(self.connect_with_limits, self.LIMITS)

    def connect_with_limits(self, limits):
        return kvtrn5.Motor(self.sim.port, 3, TYPES, settle_wait=0, limits=limits)

    def test_a_move_that_would_end_outside_is_refused_and_nothing_is_sent(self):
        m = self.connect_limited()
        self.assertEqual(m.limits, self.LIMITS)
        cases = [
            # what, channel 0's angle before (degrees), operation, commands sent (None: refused)
            ("inside", 0.0, lambda: m.run(0, 20.0), ["a12098", "b10"]),
            ("outside", 0.0, lambda: m.run(0, 40.0), None),
            ("exactly on the high limit", 0.0, lambda: m.run(0, 30.0), ["a13148", "b10"]),
            ("to exactly the high limit", 20.0, lambda: m.move_to(0, 30.0), ["a11050", "b10"]),
            ("to exactly the low limit", 0.0, lambda: m.move_to(0, -10.0), ["a1-1049", "b10"]),
            ("just below the low limit", 0.0, lambda: m.move_to(0, -10.001), None),
            ("reset from beyond a limit", 50.0, lambda: m.reset(0), ["a1-5247", "b10"]),
            ("from beyond a limit, still beyond", 50.0, lambda: m.run(0, -5.0), None),
            ("from beyond a limit, back inside", 50.0, lambda: m.move_to(0, 29.0), ["a1-2203", "b10"]),
            ("a channel without limits", 0.0, lambda: m.run(1, 700.0), ["a246965", "b20"]),
            ("the other limited channel", 0.0, lambda: m.move_to(2, 45.0), ["a34722", "b30"]),
            ("the other limited channel, outside", 0.0, lambda: m.move_to(2, -0.5), None),
            ("a continuous run of a limited channel", 0.0, lambda: m.run_continue(0, 1), None),
            ("its stop", 0.0, lambda: m.run_continue(0, 0), ["c10", "b10"]),
            ("a continuous run of a channel without limits", 0.0, lambda: m.run_continue(1, -1), ["c2-1"]),
            ("a raw move that ends inside", 0.0, lambda: m.send_cmd("a11000"), ["a11000", "b10"]),
            ("a raw move that ends outside", 0.0, lambda: m.send_cmd("a14000"), None),
            ("a raw continuous run of a limited channel", 0.0, lambda: m.send_cmd("c11"), None),
            ("a raw move of no one channel", 0.0, lambda: m.send_cmd("a0100"), None),
            ("a raw query", 0.0, lambda: m.send_cmd("b10"), ["b10"]),
        ]
        for what, before, operation, expected in cases:
            with self.subTest(what):
                self.sim.set_steps(0, steps_at(before))
                self.sim.set_steps(2, 0)
                m.get_pos(0)
                m.get_pos(2)
                if expected is None:
                    sent, _ = self.new_commands(self.assertRaises, kvtrn5.LimitError, operation)
                    self.assertEqual(sent, [])
                else:
                    sent, _ = self.new_commands(operation)
                    self.assertEqual(sent, expected)
                    if self.sim.running(1):
                        m.run_continue(1, 0)
        self.assertEqual(self.sim.violations, 0)

    def test_raw_commands_keep_the_angles_the_limits_are_measured_from_true(self):
        m = self.connect_limited()
        sent, _ = self.new_commands(m.send_cmd, "a13000")
        self.assertEqual(sent, ["a13000", "b10"])
        self.assertEqual(m.motor_pos[0], 3000)
        # A second one would end at 57 degrees: refused, as run() would be.
        sent, _ = self.new_commands(self.assertRaises, kvtrn5.LimitError, m.send_cmd, "a13000")
        self.assertEqual(sent, [])
        self.assertEqual(self.new_commands(m.send_cmd, "f00")[0], ["f00", "b10", "b20", "b30"])
        self.assertEqual(m.motor_pos, [0, 0, 0])
        self.assertEqual(self.new_commands(m.send_cmd, "d0150")[0], ["d0150", "bs0"])
        self.assertEqual(m.speed, 150)
        self.assertEqual(self.new_commands(m.send_cmd, "c2-1")[0], ["c2-1", "b20"])
        self.assertEqual(self.new_commands(m.send_cmd, "c20")[0], ["c20", "b20"])
        self.assertEqual(m.motor_pos[1], self.sim.steps(1))

    def test_text_that_is_no_command_is_refused_as_such(self):
        m = self.connect_limited()
        sent, _ = self.new_commands(self.assertRaises, kvtrn5.MotorValueError, m.send_cmd, "a1 100")
        self.assertEqual(sent, [])
        with self.assertRaises(kvtrn5.MotorValueError) as caught:
            m.send_cmd("a1x")
        self.assertNotIsInstance(caught.exception, kvtrn5.LimitError)

    def test_a_refusal_names_the_motor_the_target_and_the_limits(self):
        m = self.connect_limited()
        with self.assertRaises(kvtrn5.LimitError) as caught:
            m.move_to(0, 31.5)
        self.assertEqual(str(caught.exception),
                         "a move of motor 1 to 31.5 degrees is outside its limits, -10.0 to 30.0 degrees; "
                         "nothing was sent")
        self.assertIsInstance(caught.exception, kvtrn5.MotorValueError)
        self.assertIsInstance(caught.exception, ValueError)

    def test_limits_that_are_no_low_and_high_pair_are_refused_before_the_port_opens(self):
        cases = [
            ([(30.0, -10.0)], ValueError),
            ([(math.nan, 1.0)], ValueError),
            ([(0.0,)], ValueError),
            ([None, None, None, None], ValueError),
            ([("low", 1.0)], TypeError),
            (42, TypeError),
        ]
        for limits, error in cases:
            with self.subTest(limits=limits), self.assertRaises(error):
                self.connect_with_limits(limits)
        self.assertEqual(self.sim.commands, [])

    def test_open_ended_limits_and_missing_entries(self):
        m = printed_free(self.connect_with_limits, [(-math.inf, 10.0)])
        self.assertEqual(m.limits, [(-math.inf, 10.0), None, None])
        sent, _ = self.new_commands(m.run, 0, -700.0)
        self.assertEqual(sent, ["a1-73463", "b10"])
        self.assertRaises(kvtrn5.LimitError, m.run, 0, 720.0)

    def test_without_limits_nothing_is_refused(self):
        m = self.connect()
        self.assertEqual(m.limits, [None, None, None])
        sent, _ = self.new_commands(m.run, 0, 700.0)
        self.assertEqual(sent, ["a173463", "b10"])


if __name__ == "__main__":
    unittest.main()
