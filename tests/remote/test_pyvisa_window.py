"""The window started with --remote (offscreen), driven by a real VISA client
(PyVISA, pure-Python backend) against the simulated controller: what the
script does shows in the window's log, which the journal keeps."""
import os
import tempfile
import unittest

from program_fixture import ProgramTest, read_line

WINDOW = os.environ["KVTRN5_WINDOW"]
ICON_DIR = os.environ["KVTRN5_ICON_DIR"]


class WindowServing(ProgramTest):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.journal = os.path.join(folder.name, "journal.log")
        self.port = self.start_simulator()
        window = self.start([WINDOW, "--remote-listen", "127.0.0.1:0", "--port", self.port,
                             "--types", "TS-HLQ,TS-HLQ,RBX-ONK", "--journal", self.journal],
                            cwd=ICON_DIR, env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))
        tcp_port = int(read_line(window, r"remote control on port (\d+)").group(1))
        self.inst = self.open_visa(tcp_port)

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
