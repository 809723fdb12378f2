"""kvtrn5-server driven by a real VISA client (PyVISA, pure-Python backend)
against the simulated controller, as a lab script would drive it."""
import os
import signal
import tempfile
import time
import unittest

from program_fixture import ProgramTest, read_line

SERVER = os.environ["KVTRN5_SERVER"]


class ServerSession(ProgramTest):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.eeprom = os.path.join(folder.name, "eeprom")
        port = self.start_simulator("--eeprom", self.eeprom)
        self.server = self.start([SERVER, "--port", port, "--types", "TS-HLQ,RBX-ONK,TS-HLQ",
                                  "--remote-listen", "127.0.0.1:0", "--no-journal"])
        tcp_port = int(read_line(self.server, r"listening on 127\.0\.0\.1:(\d+)").group(1))
        read_line(self.server, r"Device Connected!")
        self.inst = self.open_visa(tcp_port)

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
