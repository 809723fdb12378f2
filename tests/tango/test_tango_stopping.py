"""How kvtrn5-tango ends on SIGTERM: the devices answer while it closes, a
second signal ends it at once with status 1, and it never dies of a
signal. And an output nobody reads never holds it up."""
import fcntl
import random
import signal
import subprocess
import time
import unittest

import tango

from tango_fixture import TangoTest, wait_until

ON = tango.DevState.ON
STOPPED_AGAIN = "kvtrn5-tango: stopped again;"


F_SETPIPE_SZ = 1031  # fcntl's, from Linux's fcntl.h


class Stopping(TangoTest):
    def test_an_output_nobody_reads_holds_up_neither_moves_nor_the_stop(self):
        ctrl, (m1, _, _) = self.start_server_nodb(self.start_simulator())
        self.wait_state(ctrl, ON)
        # The smallest pipe, never read from now on: a few moves' log lines fill it.
        fcntl.fcntl(self.server.stdout.fileno(), F_SETPIPE_SZ, 4096)
        for n in range(60):
            m1.MoveRelative(1.0 if n % 2 == 0 else -1.0)
            self.wait_state(m1, ON)
        self.assertAlmostEqual(m1.read_attribute("Position").value, 0.0, delta=0.01)
        self.server.send_signal(signal.SIGTERM)
        self.assertEqual(self.server.wait(timeout=30), 0)
        self.assertEqual(self.stored(), [0, 0, 0])
        # Lines that would have waited were dropped whole.
        written = self.server.stdout.read()
        self.assertTrue(written.endswith("\n"), written[-200:])

    def test_while_it_closes_requests_are_refused_with_kvtrn5_closing(self):
        ctrl, (m1, _, _) = self.start_server_nodb(self.start_simulator(speedup=1))
        self.wait_state(ctrl, ON)
        m1.MoveRelative(60.0)  # about a second and a half
        self.server.send_signal(signal.SIGTERM)
        # Tango hands the signal over on a thread of its own: until the server
        # has taken it, the move under way refuses a second one (nothing is sent).
        wait_until(lambda: self.refusal(lambda: m1.MoveRelative(1.0)) != "KVTRN5_Interlocked",
                   10.0, what="the signal taken")
        self.assertRefused("KVTRN5_Closing", lambda: m1.MoveRelative(1.0), "the server is closing")
        self.assertRefused("KVTRN5_Closing", ctrl.SavePositions)
        self.assertIn(m1.state(), (tango.DevState.MOVING, ON))
        self.assertEqual(self.server.wait(timeout=30), 0)
        self.assertEqual(self.stored(), [6296, 0, 0])

    @staticmethod
    def refusal(action):
        """The reason `action` is refused for, or None if it is taken."""
        try:
            action()
        except tango.DevFailed as error:
            return error.args[0].reason
        return None

    def test_a_second_signal_ends_it_at_once_with_status_1(self):
        randomly = random.Random(27)
        for round_number in range(20):
            with self.subTest(round=round_number):
                self.start_server_nodb(self.start_simulator(), stderr=subprocess.PIPE)
                # The first while it connects or closes, the second anywhere
                # from at once to after the close.
                time.sleep(randomly.uniform(0.0, 1.0))
                self.server.send_signal(signal.SIGTERM)
                time.sleep(randomly.uniform(0.0, 1.5))
                if self.server.poll() is None:
                    self.server.send_signal(randomly.choice([signal.SIGTERM, signal.SIGINT]))
                _, errors = self.server.communicate(timeout=30)
                self.assertIn(self.server.returncode, (0, 1), errors)
                if self.server.returncode == 1:
                    self.assertIn(STOPPED_AGAIN, errors)


if __name__ == "__main__":
    unittest.main()
