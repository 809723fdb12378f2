"""The window started with --remote (offscreen), driven by a real VISA client
(PyVISA, pure-Python backend) against the simulated controller: what the
script does shows in the window's log, which the journal keeps."""
import os
import re
import subprocess
import tempfile
import time
import unittest

import pyvisa

SIM = os.environ["KVTRN5_SIM"]
WINDOW = os.environ["KVTRN5_WINDOW"]
ICON_DIR = os.environ["KVTRN5_ICON_DIR"]


def read_line(process, pattern, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        line = process.stdout.readline()
        if not line:
            break
        found = re.search(pattern, line)
        if found:
            return found
    raise AssertionError(f"no line matching {pattern!r}")


class WindowServing(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.journal = os.path.join(folder.name, "journal.log")
        self.sim = subprocess.Popen([SIM, "--speedup", "200", "--baud", "9600"], stdout=subprocess.PIPE, text=True)
        self.addCleanup(self.stop, self.sim)
        self.port = self.sim.stdout.readline().strip()
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
        self.window = subprocess.Popen([WINDOW, "--remote-listen", "127.0.0.1:0", "--port", self.port,
                                        "--types", "TS-HLQ,TS-HLQ,RBX-ONK", "--journal", self.journal],
                                       cwd=ICON_DIR, env=env, stdout=subprocess.PIPE, text=True)
        self.addCleanup(self.stop, self.window)
        tcp_port = int(read_line(self.window, r"remote control on port (\d+)").group(1))
        self.rm = pyvisa.ResourceManager("@py")
        self.addCleanup(self.rm.close)
        self.inst = self.rm.open_resource(f"TCPIP::127.0.0.1::{tcp_port}::SOCKET",
                                          read_termination="\n", write_termination="\n", timeout=20000)
        self.addCleanup(self.inst.close)

    @staticmethod
    def stop(process):
        if process.poll() is None:
            process.terminate()
            process.wait(timeout=20)

    def logged(self):
        """The window's log lines as the journal has them, without their times."""
        with open(self.journal) as f:
            return [line.rstrip("\n")[24:] for line in f]

    def test_a_script_drives_the_window(self):
        inst = self.inst
        self.assertEqual(inst.query("SYST:PORT?").split(",")[0], f'"{self.port}"')
        self.assertEqual(inst.query("MOT3:TYPE?"), '"RBX-ONK"')
        self.assertEqual(inst.query("SYST:CONN;*OPC?;CONN:STAT?"), "1;1")
        self.assertEqual(inst.query("MOT1:MOVE 30;*OPC?;STEP?"), "1;3148")
        self.assertEqual(inst.query("MOT3:POS -30;*OPC?;STEP?"), "1;-2012")
        inst.write("MOT2:MOVE 800")
        self.assertEqual(inst.query("*OPC?"), "1")
        self.assertTrue(inst.query("SYST:ERR?").startswith("-222,"))
        self.assertEqual(inst.query("MOT2:JOG BACK;*OPC?"), "1")
        self.assertEqual(inst.query("MOT2:STOP;*OPC?"), "1")
        self.assertEqual(inst.query("SPE SLOW;*OPC?;:SPE:PULS?"), "1;150")
        self.assertEqual(inst.query("POS:SAVE;*OPC?;:SYST:ERR?"), '1;0,"No error"')
        inst.close()

        lines = self.logged()
        expected = ["Please Choose the Serial Port", "Connecting ...", "Device Connected!",
                    "Running......", "Finished!", "Running......", "Finished!", "Range is From -720 to 720!",
                    "Motor 2 Backward Running......", "Motor 2 Stop.", "Already Set Motor Speed!",
                    "Position Saved to EEPROM!"]
        shown = [line for line in lines if not line.startswith("Remote client")]
        self.assertEqual(shown, expected)
        arrivals = [line for line in lines if line.startswith("Remote client 127.0.0.1:")]
        self.assertTrue(arrivals and arrivals[0].endswith(" connected"), lines)
        # The journal's times run forward.
        with open(self.journal) as f:
            stamps = [line[:23] for line in f]
        self.assertEqual(stamps, sorted(stamps))


if __name__ == "__main__":
    unittest.main()
