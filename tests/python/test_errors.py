"""The link's failures as Python exceptions, each where a Python user would catch it."""
import unittest

import kvtrn5
from sim_fixture import MotorOverSimulator


class ExceptionTypeTest(unittest.TestCase):
    def test_each_error_derives_from_the_builtin_it_stands_for(self):
        cases = [
            (kvtrn5.IoError, [OSError]),
            (kvtrn5.NoReplyError, [kvtrn5.IoError, OSError, TimeoutError]),
            (kvtrn5.ConnectionLostError, [kvtrn5.IoError, OSError, ConnectionError]),
            (kvtrn5.AbandonedError, [kvtrn5.ConnectionLostError, ConnectionError]),
            (kvtrn5.MotorValueError, [ValueError]),
            (kvtrn5.MissingTokenError, [kvtrn5.MotorValueError, ValueError]),
            (kvtrn5.MoveError, [kvtrn5.IoError, OSError]),
            (kvtrn5.LimitError, [kvtrn5.MotorValueError, ValueError]),
        ]
        for error, bases in cases:
            for base in bases:
                with self.subTest(error=error.__name__, base=base.__name__):
                    self.assertTrue(issubclass(error, base))
        self.assertFalse(issubclass(kvtrn5.IoError, (TimeoutError, ConnectionError)))
        self.assertFalse(issubclass(kvtrn5.MissingTokenError, LookupError))
        self.assertFalse(issubclass(kvtrn5.MoveError, ConnectionError))

    def test_a_port_that_cannot_be_opened_is_an_io_error(self):
        with self.assertRaises(kvtrn5.IoError) as caught:
            kvtrn5.Motor("/nonexistent/serial/port", settle_wait=0)
        self.assertNotIsInstance(caught.exception, kvtrn5.NoReplyError)
        self.assertIn('"/nonexistent/serial/port"', str(caught.exception))
        # The C++ message as it is: no errno decoration.
        self.assertEqual(caught.exception.args, (str(caught.exception),))
        self.assertIsNone(caught.exception.errno)


class ReplyFaultTest(MotorOverSimulator):
    def test_a_bad_reply_raises_its_error_and_the_motor_goes_on(self):
        m = self.connect()
        cases = [
            # fault, exception, a piece of its message
            ("position-without-number", kvtrn5.MotorValueError, '"pos?"'),
            ("non-ascii", kvtrn5.MotorValueError, "outside ASCII"),
            ("split-line", kvtrn5.MotorValueError, "in pieces"),
            ("no-token", kvtrn5.MissingTokenError, "carries no value"),
        ]
        for fault, error, fragment in cases:
            with self.subTest(fault=fault):
                self.sim.inject(fault)
                with self.assertRaises(error) as caught:
                    m.get_pos(0)
                self.assertIn('"b10"', str(caught.exception))
                self.assertIn(fragment, str(caught.exception))
                self.assertEqual(m.get_pos(0), 1)
        self.assertEqual(m.state, 1)

    def test_an_angle_that_is_not_a_number_is_refused_before_sending(self):
        m = self.connect()
        for angle in (float("nan"), float("inf"), float("-inf")):
            with self.subTest(angle=angle):
                sent, _ = self.new_commands(self.assertRaises, kvtrn5.MotorValueError, m.run, 0, angle)
                self.assertEqual(sent, [])

    def test_a_silent_controller_is_a_no_reply_error_and_a_timeout(self):
        m = self.connect()
        self.sim.inject("silent")
        with self.assertRaises(TimeoutError) as caught:
            m.get_pos(1)
        self.assertIsInstance(caught.exception, kvtrn5.NoReplyError)
        self.assertIn('"b20"', str(caught.exception))
        self.sim.close()  # so that closing the Motor fails at once instead of waiting for a reply

    def test_a_line_that_hangs_up_is_a_lost_connection_and_the_port_stays_open(self):
        m = self.connect()
        self.sim.inject("hang-up-after", 0)
        for operation in (lambda: m.get_pos(0), m.disconnect):
            with self.subTest(operation=operation), self.assertRaises(ConnectionError) as caught:
                operation()
            self.assertIsInstance(caught.exception, kvtrn5.ConnectionLostError)
            self.assertIn(self.sim.port, str(caught.exception))
        self.assertEqual(m.state, 1)

if __name__ == "__main__":
    unittest.main()
