"""The SCPI server, the Tango server and the window never drive one
controller at once: whichever opens its port first holds it, and the others
are told it is in use, until it lets go."""
import os
import socket
import unittest

import tango

from tango_fixture import TangoTest, read_line, stop

SCPI_SERVER = os.environ["KVTRN5_SERVER"]
WINDOW = os.environ["KVTRN5_WINDOW"]
ICON_DIR = os.environ["KVTRN5_ICON_DIR"]
IN_USE = "in use by another program"


def scpi(tcp_port, line):
    """One line to a remote control, its answer."""
    with socket.create_connection(("127.0.0.1", tcp_port), timeout=20) as connection:
        connection.sendall(line.encode() + b"\n")
        return connection.makefile().readline().strip()


class PortLock(TangoTest):
    def setUp(self):
        super().setUp()
        self.port = self.start_simulator()

    def start_scpi_server(self):
        server = self.start([SCPI_SERVER, "--port", self.port, "--remote-listen", "127.0.0.1:0", "--no-journal"])
        tcp_port = int(read_line(server, r"listening on 127\.0\.0\.1:(\d+)").group(1))
        return server, tcp_port

    def test_one_program_at_a_time_drives_the_controller(self):
        scpi_server, scpi_port = self.start_scpi_server()
        read_line(scpi_server, r"Device Connected!")
        ctrl, (m1, _, _) = self.start_server_nodb(self.port)

        # The Tango server is told the port is taken, sends nothing, and
        # tries again now and then.
        sent = len(self.sent())
        self.wait_state(ctrl, tango.DevState.FAULT)
        self.assertIn(IN_USE, ctrl.status())
        self.assertIn("trying again at", ctrl.status())
        self.assertEqual(len(self.sent()), sent)
        self.assertEqual(scpi(scpi_port, "MOT1:MOVE 30;*OPC?;STEP?"), "1;3148")

        # Once the SCPI server lets go, the Tango server takes the port.
        stop(scpi_server)
        self.assertEqual(scpi_server.returncode, 0)
        self.connect()
        self.assertEqual(m1.read_attribute("Steps").value, 3148)

        # Now the SCPI server and the window are the ones told.
        scpi_server, scpi_port = self.start_scpi_server()
        read_line(scpi_server, r"Serial Port Not Found!")
        self.assertEqual(scpi(scpi_port, "SYST:CONN:STAT?"), "0")
        window = self.start([WINDOW, "--remote-listen", "127.0.0.1:0", "--port", self.port, "--no-journal"],
                            cwd=ICON_DIR, env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))
        window_port = int(read_line(window, r"remote control on port (\d+)").group(1))
        answer = scpi(window_port, "SYST:CONN;*OPC?;CONN:STAT?;:SYST:ERR?")
        # SCPI's error text is cut short: "...it is in use by ano...".
        self.assertTrue(answer.startswith("1;0;-200,"), answer)
        self.assertIn("it is in use", answer)

        m1.MoveRelative(-30.0)
        self.wait_state(m1, tango.DevState.ON)
        self.assertEqual(m1.read_attribute("Steps").value, 0)


if __name__ == "__main__":
    unittest.main()
