"""Sequences from Python: the generators' points, a run with its point log
and go-ahead, the check that sends nothing, a failure and an abort naming the
point, and Ctrl+C aborting once the move under way has ended."""
import csv
import math
import os
import signal
import tempfile
import threading
import unittest

import kvtrn5
from sim_fixture import MotorOverSimulator, printed, wait_for


class Generators(unittest.TestCase):
    def test_scan_by_step_and_by_count(self):
        self.assertEqual(kvtrn5.scan(1, 0, 30, 10), [(None, a, None) for a in (0.0, 10.0, 20.0, 30.0)])
        self.assertEqual(kvtrn5.scan(0, 40, 0, 20), [(a, None, None) for a in (40.0, 20.0, 0.0)])
        self.assertEqual(kvtrn5.scan(2, 0, 90, count=4), [(None, None, a) for a in (0.0, 30.0, 60.0, 90.0)])
        with self.assertRaisesRegex(ValueError, "step or count"):
            kvtrn5.scan(0, 0, 10)
        with self.assertRaisesRegex(ValueError, "never reaches the stop"):
            kvtrn5.scan(0, 0, 10, 0)

    def test_grid_with_snake_and_channels_together(self):
        self.assertEqual(kvtrn5.grid((0, 0, 10, 10), (2, 1, 2, 1), snake=True),
                         [(0.0, None, 1.0), (0.0, None, 2.0), (10.0, None, 2.0), (10.0, None, 1.0)])
        self.assertEqual(kvtrn5.together([(0, 0, 10), (1, 5, 3)], count=3),
                         [(0.0, 5.0, None), (5.0, 4.0, None), (10.0, 3.0, None)])
        with self.assertRaisesRegex(ValueError, "two different motors"):
            kvtrn5.grid((1, 0, 1, 1), (1, 0, 1, 1))


class RunSequence(MotorOverSimulator):
    def setUp(self):
        super().setUp()
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.runs = folder.name
        self.m = self.connect(types=["TS-HLQ", "TS-HLQ", "TS-HLQ"])
        self.addCleanup(self.m.disconnect)  # before the simulator goes

    def rows(self, log):
        with open(log, newline="") as f:
            return list(csv.reader(f))

    def test_a_run_moves_point_by_point_logs_each_and_goes_back(self):
        seen = []
        points = kvtrn5.scan(0, 10, 30, 10) + [{"angles": [None, 5], "dwell": 0.01, "speed": "Slow"}]
        sent, result = self.new_commands(printed, self.m.run_sequence, points, repeat=2, log=self.runs,
                                         on_point=lambda info: seen.append((info["point"], info["pass"],
                                                                            info["steps"][:2])),
                                         at_end="start")
        self.assertEqual(result[1]["outcome"], "completed 8 of 8")
        self.assertEqual(seen, [(1, 1, [1049, 0]), (2, 1, [2098, 0]), (3, 1, [3148, 0]), (4, 1, [3148, 524]),
                                (1, 2, [1050, 524]), (2, 2, [2098, 524]), (3, 2, [3148, 524]),
                                (4, 2, [3148, 524])])
        moves = [c for c in sent if c[0] in "ad"]
        # Slow once, before point 4's move; pass 2 at Slow still; then back to the start.
        self.assertEqual(moves, ["a11049", "a11049", "a11050", "d0150", "a2524", "a1-2098", "a11048", "a11050",
                                 "a1-3148", "a2-524"])
        self.assertEqual(self.m.motor_pos, [0, 0, 0])
        rows = self.rows(result[1]["log"])
        self.assertEqual(os.stat(result[1]["log"]).st_mode & 0o777, 0o600)
        points_logged = [r for r in rows if r[0] == "point"]
        self.assertEqual([int(r[2]) for r in points_logged], list(range(1, 9)))
        self.assertEqual(points_logged[3][8:11], ["5.0", "4.992948888973587", "524"])
        self.assertEqual(rows[-1][2:5], ["completed", "8", "8"])
        self.assertEqual(self.sim.violations, 0)

    def test_the_check_refuses_sending_nothing(self):
        self.m.disconnect()
        m = kvtrn5.Motor(self.sim.port, 3, ["TS-HLQ"] * 3, settle_wait=0, limits=[None, (-10, 30)])
        for points, error, reason in (
                ([[0, 10], [0, 35]], kvtrn5.SequenceRefused,
                 "point 2, motor 2: 35.000 degrees lies outside its limits (-10.000 to 30.000 degrees)"),
                ([[-400], [400]], kvtrn5.SequenceRefused,
                 "point 2, motor 1: the move from -399.998 to 400.000 degrees goes 799.998"),
                ([[1, 2, 3, 4]], ValueError, "point 1: 4 angles for 3 channels"),
                ([[math.inf]], ValueError, "point 1: the target of motor 1 is not a finite number")):
            with self.subTest(reason=reason):
                before = len(self.sim.commands)
                with self.assertRaises(error) as raised:
                    m.run_sequence(points, log=self.runs)
                self.assertIn(reason, str(raised.exception))
                self.assertEqual(self.sim.commands[before:], [])
        self.assertEqual(os.listdir(self.runs), [])
        self.assertEqual(m.check_sequence([[10], [20]], repeat=3), 6)
        with self.assertRaises(kvtrn5.SequenceRefused):
            m.check_sequence([[0, 40]])

    def test_a_failure_names_the_point_and_moves_nothing_more(self):
        def measure(info):
            if info["point"] == 2:
                raise RuntimeError("the detector is off")

        before = len(self.sim.commands)
        with self.assertRaises(kvtrn5.RunFailed) as raised:
            self.m.run_sequence(kvtrn5.scan(0, 10, 40, 10), on_point=measure, log=self.runs, on_abort="start")
        failure = raised.exception
        self.assertEqual(failure.outcome, "failed at point 2 of 4: on_point raised RuntimeError: the detector is off")
        self.assertEqual((failure.done, failure.total), (1, 4))
        self.assertIsInstance(failure.__cause__, RuntimeError)
        self.assertEqual([c for c in self.sim.commands[before:] if c[0] == "a"], ["a11049", "a11049"])
        self.assertEqual(self.rows(failure.log)[-1][2:6],
                         ["failed", "1", "4", "on_point raised RuntimeError: the detector is off"])

    def test_a_read_back_that_cannot_be_read_fails_the_run_there(self):
        def break_the_next_read_back(info):
            if info["point"] == 1:
                self.sim.inject("position-without-number")

        with self.assertRaises(kvtrn5.RunFailed) as raised:
            self.m.run_sequence([[10], [20], [30]], on_point=break_the_next_read_back, log=False)
        self.assertTrue(raised.exception.outcome.startswith("failed at point 2 of 3: "), raised.exception.outcome)
        self.assertIsNone(raised.exception.log)
        self.assertEqual([c for c in self.sim.commands if c[0] == "a"], ["a11049", "a11049"])

    def test_returning_false_aborts_and_runs_the_abort_behaviour(self):
        with self.assertRaises(kvtrn5.RunAborted) as raised:
            self.m.run_sequence(kvtrn5.scan(0, 10, 40, 10), on_point=lambda info: info["point"] < 3,
                                log=self.runs, on_abort=[-5, 1])
        self.assertEqual(raised.exception.outcome, "aborted after 2 of 4: on_point returned False")
        self.assertAlmostEqual(self.m.motor_angle[0], -5.0, delta=0.01)
        self.assertAlmostEqual(self.m.motor_angle[1], 1.0, delta=0.01)


class CtrlC(MotorOverSimulator):
    speedup = 1.0  # the controller's own pace: a move lasts long enough to press Ctrl+C in it

    def test_ctrl_c_aborts_once_the_move_under_way_has_ended(self):
        previous = signal.signal(signal.SIGINT, signal.default_int_handler)
        self.addCleanup(signal.signal, signal.SIGINT, previous)
        m = self.connect(types=["TS-HLQ", "TS-HLQ", "TS-HLQ"])
        pressed_at = []

        def press_ctrl_c_in_the_second_move():
            if wait_for(lambda: 1049 < self.sim.steps(0) < 2098, timeout=20):
                pressed_at.append(self.sim.steps(0))
                os.kill(os.getpid(), signal.SIGINT)

        presser = threading.Thread(target=press_ctrl_c_in_the_second_move, daemon=True)
        presser.start()
        with tempfile.TemporaryDirectory() as runs:
            with self.assertRaises(kvtrn5.RunAborted) as raised:
                m.run_sequence(kvtrn5.scan(0, 10, 40, 10), log=runs, on_abort="start")
            presser.join(10)
            self.assertEqual(len(pressed_at), 1)
            self.assertIsInstance(raised.exception.__cause__, KeyboardInterrupt)
            # The second move was made to its end, the point not counted, then back to the start.
            self.assertEqual(raised.exception.outcome, "aborted after 1 of 4: Ctrl+C")
            self.assertEqual([c for c in self.sim.commands if c[0] == "a"], ["a11049", "a11049", "a1-2098"])
            self.assertEqual(m.motor_pos[0], 0)
            with open(raised.exception.log, newline="") as f:
                self.assertEqual(list(csv.reader(f))[-1][2:6], ["aborted", "1", "4", "Ctrl+C"])


if __name__ == "__main__":
    unittest.main()
