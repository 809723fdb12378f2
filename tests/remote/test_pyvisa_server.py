"""kvtrn5-server driven by a real VISA client (PyVISA, pure-Python backend)
against the simulated controller, as a lab script would drive it."""
import os
import re
import signal
import subprocess
import tempfile
import time
import unittest

import pyvisa

SIM = os.environ["KVTRN5_SIM"]
SERVER = os.environ["KVTRN5_SERVER"]


def read_line(process, pattern, timeout=20.0):
    """The first line of `process`'s output that matches `pattern`; its match."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        line = process.stdout.readline()
        if not line:
            break
        found = re.search(pattern, line)
        if found:
            return found
    raise AssertionError(f"no line matching {pattern!r}")


class ServerSession(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.eeprom = os.path.join(folder.name, "eeprom")
        self.sim = subprocess.Popen([SIM, "--speedup", "200", "--baud", "9600", "--eeprom", self.eeprom],
                                    stdout=subprocess.PIPE, text=True)
        self.addCleanup(self.stop, self.sim)
        port = self.sim.stdout.readline().strip()
        self.server = subprocess.Popen([SERVER, "--port", port, "--types", "TS-HLQ,RBX-ONK,TS-HLQ",
                                        "--remote-listen", "127.0.0.1:0"],
                                       stdout=subprocess.PIPE, text=True)
        self.addCleanup(self.stop, self.server)
        self.tcp_port = int(read_line(self.server, r"listening on 127\.0\.0\.1:(\d+)").group(1))
        read_line(self.server, r"Device Connected!")
        self.rm = pyvisa.ResourceManager("@py")
        self.addCleanup(self.rm.close)
        self.inst = self.rm.open_resource(f"TCPIP::127.0.0.1::{self.tcp_port}::SOCKET",
                                          read_termination="\n", write_termination="\n", timeout=20000)
        self.addCleanup(self.inst.close)

    @staticmethod
    def stop(process):
        if process.poll() is None:
            process.terminate()
            process.wait(timeout=20)

    def error(self):
        return self.inst.query("SYST:ERR?")

    def stored(self):
        with open(self.eeprom) as f:
            return [int(x) for x in f.read().split()]

    def test_a_whole_session(self):
        inst = self.inst
        self.assertEqual(inst.query("*IDN?"), "KAVRO,KV-TRN5,0,0.1.0")
        self.assertEqual(inst.query("SYST:CONN:STAT?"), "1")

        # Moves, each followed by *OPC?, which answers once the channel stands still.
        self.assertEqual(inst.query("MOT1:MOVE 30;*OPC?"), "1")
        self.assertEqual(inst.query("MOT1:STEP?"), "3148")
        self.assertEqual(inst.query("MOT2:POS 30;*OPC?;STEP?"), "1;2012")
        self.assertEqual(float(inst.query("MOT2:ANG?")), 29.988076311605724)

        # What the window would refuse, the server refuses too.
        inst.write("MOT1:MOVE 720.5")
        inst.write("MOT1:MOVE 12,5")
        inst.write("MOT1:MOVE abc")
        self.assertEqual(inst.query("*OPC?"), "1")
        self.assertTrue(self.error().startswith("-222,"))
        self.assertTrue(self.error().startswith("-108,"))
        self.assertEqual(self.error(), '-104,"Data type error;Please input digital!"')
        self.assertEqual(self.error(), '0,"No error"')
        self.assertEqual(inst.query("MOT1:STEP?"), "3148")

        # Jog and stop; a move meanwhile is refused by the interlock.
        inst.write("MOT3:JOG FORW")
        inst.write("MOT1:MOVE 10")
        self.assertEqual(inst.query("*OPC?"), "1")
        self.assertTrue(self.error().startswith("-221,"))
        time.sleep(0.2)
        self.assertEqual(inst.query("MOT3:STOP;*OPC?"), "1")
        self.assertGreater(int(inst.query("MOT3:STEP?")), 0)

        self.assertEqual(inst.query("SPE FAST;*OPC?;SPE?;:SPE:PULS?"), "1;FAST;80")

        self.assertEqual(inst.query("POS:SAVE;*OPC?"), "1")
        self.assertEqual(self.stored()[:2], [3148, 2012])
        self.assertEqual(inst.query("POS:CLE;*OPC?;:MOT1:STEP?"), "1;0")

        self.assertEqual(inst.query("SYST:DISC;*OPC?;CONN:STAT?"), "1;0")
        self.assertEqual(self.stored(), [0, 0, 0])
        self.assertEqual(inst.query("MOT1:ANG?"), "9.91E+37")
        self.assertTrue(self.error().startswith("-221,"))
        self.assertEqual(inst.query("SYST:CONN;*OPC?;CONN:STAT?"), "1;1")
        self.assertEqual(self.error(), '0,"No error"')

    def test_sigterm_stores_the_positions_and_exits_0(self):
        self.assertEqual(self.inst.query("MOT1:MOVE -30;*OPC?"), "1")
        self.server.send_signal(signal.SIGTERM)
        self.assertEqual(self.server.wait(timeout=20), 0)
        self.assertEqual(self.stored()[0], -3148)


if __name__ == "__main__":
    unittest.main()
