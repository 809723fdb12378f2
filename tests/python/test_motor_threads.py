"""Exchanges release the GIL; calls from several threads take turns; Ctrl+C waits for the move,
and for the connection to be made; a second one gives up at once."""
import contextlib
import io
import os
import signal
import textwrap
import threading
import time
import unittest

import kvtrn5
from sim_fixture import TYPES, MotorOverSimulator, run_python, wait_for

FULL_MOVE = 3148  # steps of 30 degrees on a TS-HLQ channel


def armed_ctrl_c(test):
    """Makes SIGINT raise KeyboardInterrupt while the returned event is set,
    for the length of `test`."""
    armed = threading.Event()
    armed.set()

    def on_ctrl_c(signum, frame):
        if armed.is_set():
            raise KeyboardInterrupt

    previous = signal.signal(signal.SIGINT, on_ctrl_c)
    test.addCleanup(signal.signal, signal.SIGINT, previous)
    return armed


class MoveInRealTimeTest(MotorOverSimulator):
    # 30 degrees take the controller 0.63 s at its pulse duration of 100.
    speedup = 1.0

    def start_thread(self, target):
        thread = threading.Thread(target=target)
        thread.start()
        self.addCleanup(thread.join, 10)
        return thread

    def move_under_way(self):
        return 0 < self.sim.steps(0) < FULL_MOVE

    def test_another_thread_runs_while_a_move_does(self):
        m = self.connect()
        moving = threading.Event()
        seen = []

        def watch():
            moving.wait(10)
            while moving.is_set():
                seen.append((self.sim.steps(0), m.motor_pos[0]))

        watcher = self.start_thread(watch)
        moving.set()
        m.run(0, 30.0)
        moving.clear()
        watcher.join(10)
        during_move = [fields for steps, fields in seen if 0 < steps < FULL_MOVE]
        self.assertGreater(len(during_move), 10, "the watching thread did not run during the move")
        # The fields are those of before the move until the move is over.
        self.assertEqual(set(during_move), {0})
        self.assertEqual(m.motor_pos[0], FULL_MOVE)

    def test_a_move_whose_steps_slipped_is_a_move_error(self):
        m = self.connect()

        def slip_mid_move():
            if wait_for(self.move_under_way):
                self.sim.set_steps(0, self.sim.steps(0) - 100)

        self.start_thread(slip_mid_move)
        with self.assertRaises(kvtrn5.MoveError) as caught:
            m.run(0, 30.0)
        # The slip races the simulator's own steps, by more than one on a busy
        # machine: the motor lost the 100 steps and those it took meanwhile.
        # The error names where it really stands, short of the move's end.
        stands = self.sim.steps(0)
        self.assertLessEqual(stands, FULL_MOVE - 100)
        self.assertGreater(stands, FULL_MOVE - 200)
        self.assertIn(f"motor 1 stands at {stands} steps", str(caught.exception))
        self.assertEqual(m.motor_pos[0], stands)

    def test_another_thread_runs_while_a_query_waits_for_its_reply(self):
        # A query runs its exchange on the calling thread: the GIL is
        # released there too. The fields change when the exchange is over.
        m = self.connect()
        self.sim.set_steps(1, 777)
        self.sim.inject("late-reply", 400)
        waiting = threading.Event()
        seen = []

        def watch():
            waiting.wait(10)
            while waiting.is_set():
                seen.append((len(self.sim.commands), m.motor_pos[1]))

        watcher = self.start_thread(watch)
        asked_before = len(self.sim.commands)
        waiting.set()
        m.get_pos(1)
        waiting.clear()
        watcher.join(10)
        self.assertEqual(self.sim.commands[asked_before:], ["b20"])
        while_late = [steps for asked, steps in seen if asked == asked_before + 1 and steps != 777]
        self.assertGreater(len(while_late), 10, "the watching thread did not run while the reply was late")
        self.assertEqual(m.motor_pos[1], 777)

    def test_calls_from_two_threads_take_turns_on_the_line(self):
        m = self.connect()
        results = []

        def read_channel_2_mid_move():
            if wait_for(self.move_under_way):
                results.append(m.get_pos(1))

        self.start_thread(read_channel_2_mid_move)
        m.run(0, 30.0)
        self.assertTrue(wait_for(lambda: results == [1]))
        self.assertEqual(self.sim.commands[-3:], ["a13148", "b10", "b20"])
        self.assertEqual(self.sim.violations, 0)

    def test_ctrl_c_during_a_move_is_raised_once_the_move_is_over(self):
        previous = signal.signal(signal.SIGINT, signal.default_int_handler)
        self.addCleanup(signal.signal, signal.SIGINT, previous)
        m = self.connect()
        sent_at = []

        def press_ctrl_c_mid_move():
            if wait_for(self.move_under_way):
                sent_at.append(self.sim.steps(0))
                os.kill(os.getpid(), signal.SIGINT)

        self.start_thread(press_ctrl_c_mid_move)
        with self.assertRaises(KeyboardInterrupt):
            # map calls run from C, with no look at signals between the moves:
            # the interrupt has to come from the first run itself.
            list(map(m.run, [0, 0], [30.0, 30.0]))
        self.assertEqual(self.sim.steps(0), FULL_MOVE)
        self.assertEqual(len(sent_at), 1)
        self.assertLess(sent_at[0], FULL_MOVE)
        self.assertEqual(self.sim.commands[-2:], ["a13148", "b10"])
        self.assertEqual(m.motor_pos[0], FULL_MOVE)


    def test_a_second_ctrl_c_gives_up_on_a_move_that_never_ends(self):
        armed = armed_ctrl_c(self)
        m = self.connect()
        self.sim.inject("stall-in-move")
        stop = threading.Event()

        def press_ctrl_c_until_stopped():
            if wait_for(self.move_under_way):
                # A person's pace: slower than a waiting call looks for Ctrl+C.
                while not stop.wait(0.2):
                    os.kill(os.getpid(), signal.SIGINT)

        presser = self.start_thread(press_ctrl_c_until_stopped)
        with self.assertRaises(KeyboardInterrupt):
            m.run(0, 30.0)
        armed.clear()
        stop.set()
        presser.join(10)
        self.assertLess(self.sim.steps(0), FULL_MOVE)
        with self.assertRaisesRegex(kvtrn5.ConnectionLostError, 'gave up waiting for the reply to "a13148"'):
            m.get_pos(0)

    def test_ctrl_c_reaches_a_call_waiting_for_another_threads_move(self):
        # The main thread waits for its turn behind a move that never ends;
        # Ctrl+C gives that wait up at once, the other thread's move goes on.
        previous = signal.signal(signal.SIGINT, signal.default_int_handler)
        self.addCleanup(signal.signal, signal.SIGINT, previous)
        m = self.connect()
        self.sim.inject("stall-in-move")
        outcome = []

        def stalled_move():
            try:
                m.run(1, 30.0)
            except kvtrn5.IoError as error:  # the simulator goes when the test ends
                outcome.append(error)

        mover = self.start_thread(stalled_move)
        self.assertTrue(wait_for(lambda: 0 < self.sim.steps(1)))

        def press_ctrl_c_soon():
            time.sleep(0.3)  # the main thread is waiting for its turn by then
            os.kill(os.getpid(), signal.SIGINT)

        self.start_thread(press_ctrl_c_soon)
        asked = time.monotonic()
        sent_before = len(self.sim.commands)
        with self.assertRaises(KeyboardInterrupt):
            m.get_pos(0)
        self.assertLess(time.monotonic() - asked, 5.0)
        self.assertTrue(mover.is_alive(), "the other thread's move was cut short")
        self.assertEqual(self.sim.commands[sent_before:], [])


def descriptors_on(path):
    """How many of this process's descriptors are open on `path`."""
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            count += os.readlink(f"/proc/self/fd/{fd}") == path
        except OSError:
            pass  # closed meanwhile
    return count


class CtrlCWhileConnectingTest(MotorOverSimulator):
    def press_ctrl_c_once_the_port_is_open(self, repeat):
        """Presses Ctrl+C once the Motor being made has opened the port, at a person's pace
        while `repeat` is set; returns the presser and the time of the first press."""
        held_before = descriptors_on(self.sim.port)
        first_press = []

        def press():
            if wait_for(lambda: descriptors_on(self.sim.port) > held_before):
                first_press.append(time.monotonic())
                os.kill(os.getpid(), signal.SIGINT)
                while repeat.is_set() and not stop.wait(0.2):
                    os.kill(os.getpid(), signal.SIGINT)

        stop = threading.Event()
        presser = threading.Thread(target=press)
        presser.start()
        self.addCleanup(presser.join, 10)
        self.addCleanup(stop.set)
        return stop, first_press

    def test_a_second_ctrl_c_ends_the_connecting_at_once_with_keyboard_interrupt(self):
        armed = armed_ctrl_c(self)
        repeat = threading.Event()
        repeat.set()
        stop, first_press = self.press_ctrl_c_once_the_port_is_open(repeat)
        settle_wait = 60.0
        with self.assertRaises(KeyboardInterrupt) as caught:
            kvtrn5.Motor(self.sim.port, 3, TYPES, settle_wait=settle_wait)
        returned = time.monotonic()
        armed.clear()
        stop.set()
        self.assertEqual(len(first_press), 1)
        self.assertLess(returned - first_press[0], settle_wait / 2, "the settle wait ran on")
        self.assertIsNone(caught.exception.__context__, "another error came first")
        # The port is free again.
        m = self.connect()
        self.assertEqual(m.state, 1)

    def test_a_single_ctrl_c_is_raised_once_connected_and_the_motor_closes(self):
        armed_ctrl_c(self)
        repeat = threading.Event()
        stop, first_press = self.press_ctrl_c_once_the_port_is_open(repeat)
        with self.assertRaises(KeyboardInterrupt), contextlib.redirect_stdout(io.StringIO()) as out:
            kvtrn5.Motor(self.sim.port, 3, TYPES, settle_wait=1.0)
        self.assertEqual(len(first_press), 1)
        self.assertEqual(self.sim.commands, ["z00", "b10", "b20", "b30", "bs0", "e00"])
        self.assertTrue(out.getvalue().endswith("Motor Connected!\nSave Position to EEPROM!\n"), out.getvalue())
        self.assertEqual(self.connect().state, 1)


class ThreadHandOverTest(MotorOverSimulator):
    def test_a_motor_made_on_one_thread_used_on_another_and_dropped_on_a_third(self):
        # Qt complains on stderr about a serial port used outside its thread.
        script = textwrap.dedent("""
            import sys
            import threading
            import kvtrn5
            box = []
            for step in (
                lambda: box.append(kvtrn5.Motor(sys.argv[1], 3, ["TS-HLQ", "RBX-ONK", "TS-HLQ"], settle_wait=0)),
                lambda: box[0].run(0, 30.0),
                lambda: box.clear(),
            ):
                thread = threading.Thread(target=step)
                thread.start()
                thread.join()
        """)
        result = run_python("-c", script, self.sim.port)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")
        self.assertTrue(result.stdout.endswith("Motor Connected!\nSave Position to EEPROM!\n"), result.stdout)
        self.assertEqual(self.sim.eeprom, [FULL_MOVE, 0, 0])


if __name__ == "__main__":
    unittest.main()
