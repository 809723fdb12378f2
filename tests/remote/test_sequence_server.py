"""Sequences through kvtrn5-server, driven by a real VISA client (PyVISA)
against the simulated controller paced at 9600 baud and moving at a real
unit's pace: a run, pause and continue, an abort with each end behaviour, a
refusal that sends nothing, a go-ahead that does not come, and a server
killed mid-run that is started again and resumes the run."""
import csv
import os
import re
import signal
import subprocess
import sys
import tempfile
import unittest

from program_fixture import ProgramTest, read_line, wait_for

SERVER = os.environ["KVTRN5_SERVER"]
DOCS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "remote.md")


def docs_example(section):
    """The first Python example of a section of docs/remote.md."""
    with open(DOCS) as f:
        text = f.read()
    part = text[text.index(f"\n## {section}\n"):]
    return re.search(r"```python\n(.*?)```", part, re.S).group(1)


class SequenceServer(ProgramTest):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.state = os.path.join(folder.name, "state")
        self.transcript = os.path.join(folder.name, "transcript")
        self.port = self.start_simulator("--eeprom", os.path.join(folder.name, "eeprom"),
                                         "--transcript", self.transcript, speedup=1)
        self.start_server()

    def start_server(self):
        env = dict(os.environ, XDG_STATE_HOME=self.state)
        self.server = self.start([SERVER, "--port", self.port, "--types", "TS-HLQ,TS-HLQ,TS-HLQ",
                                  "--remote-listen", "127.0.0.1:0", "--no-journal"], env=env)
        self.tcp_port = int(read_line(self.server, r"listening on 127\.0\.0\.1:(\d+)").group(1))
        read_line(self.server, r"Device Connected!")
        self.inst = self.open_visa(self.tcp_port)

    def ask(self, query):
        return self.inst.query(query)

    def state_becomes(self, code, timeout=60.0):
        wait_for(lambda: self.ask("SEQ:STAT?") == code, timeout, f"state {code}")

    def angle(self, channel=1):
        return float(self.ask(f"MOT{channel}:ANG?"))

    def log_rows(self):
        path = self.ask("SEQ:LOG?").strip('"')
        self.assertTrue(path.startswith(os.path.join(self.state, "kvtrn5", "runs")), path)
        with open(path, newline="") as f:
            return list(csv.reader(f))

    def moves_sent(self):
        """The move commands the controller has received so far."""
        with open(self.transcript) as f:
            return [line.split(" < ", 1)[1].strip() for line in f if " < a" in line]

    def give_go_aheads_until(self, done):
        """Says NEXT each time the run waits, until `done` holds."""
        def step():
            if done():
                return True
            if self.ask("SEQ:STAT?") == "WAIT":
                self.inst.write("SEQ:NEXT")
            return False
        wait_for(step, 60.0, "the run's progress")

    def test_a_run_with_a_pause(self):
        self.assertEqual(self.ask("SEQ:CLE;SCAN 1,0,90,10,0.2;REP 1;END STAR;COUN?"), "10")
        self.assertEqual(self.ask("SEQ:CHEC?"), "1")
        self.assertEqual(self.ask("SEQ:STAT?;POIN?;TIM?"), "IDLE;0;0.0")
        self.inst.write("SEQ:RUN")
        wait_for(lambda: int(self.ask("SEQ:POIN?")) >= 2, 30.0, "two points")
        self.inst.write("SEQ:PAUS")
        self.state_becomes("PAUS")
        done = int(self.ask("SEQ:POIN?"))
        self.assertLess(done, 10)
        # It paused on a point, not on the way to the next one.
        self.assertAlmostEqual(self.angle(), (done - 1) * 10.0, delta=0.01)
        self.assertEqual(self.ask("MOT1:STAT?"), "IDLE")
        self.inst.write("SEQ:CONT")
        self.state_becomes("DONE")
        self.assertEqual(self.ask("SEQ:POIN?;TIM?"), "10;0.0")
        self.assertEqual(self.ask("MOT1:STEP?"), "0")
        self.assertEqual(self.ask("SYST:ERR?"), '0,"No error"')
        rows = self.log_rows()
        points = [r for r in rows if r[0] == "point"]
        self.assertEqual([int(r[2]) for r in points], list(range(1, 11)))
        self.assertEqual([float(r[5]) for r in points], [10.0 * k for k in range(10)])
        self.assertEqual(rows[-1][2:5], ["completed", "10", "10"])
        # The estimate learned from this run's moves.
        self.assertNotEqual(self.ask("SEQ:EST?"), "9.91E+37")

    def test_the_docs_example_runs(self):
        script = docs_example("Sequences").replace("::5025::", f"::{self.tcp_port}::")
        ran = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
        self.assertEqual(ran.returncode, 0, ran.stderr)
        lines = ran.stdout.split("\n")
        self.assertTrue(lines[0].startswith("4;1;"), lines[0])
        self.assertEqual(lines[-2], "DONE;8")
        self.assertEqual(self.ask("MOT1:STEP?"), "0")

    def test_an_abort_then_each_end_behaviour(self):
        self.assertEqual(self.ask("MOT1:POS -20;*OPC?;:POS:PRES:SAVE 'parked';:MOT1:POS 0;*OPC?"), "1;1")
        for end, angle in (("STAY", None), ("STAR", 0.0), ("'parked'", -20.0)):
            with self.subTest(end=end):
                self.assertEqual(self.ask(f"SEQ:CLE;SCAN 1,0,50,10,0.3;END:ABOR {end};*OPC?"), "1")
                self.inst.write("SEQ:RUN")
                wait_for(lambda: int(self.ask("SEQ:POIN?")) >= 2, 30.0, "two points")
                self.inst.write("SEQ:ABOR")
                self.state_becomes("ABOR")
                done = int(self.ask("SEQ:POIN?"))
                self.assertLess(done, 6)
                if angle is None:
                    self.assertEqual(round(self.angle()) % 10, 0)
                    self.assertGreater(self.angle(), 0.0)
                else:
                    self.assertAlmostEqual(self.angle(), angle, delta=0.01)
                self.assertEqual(self.log_rows()[-1][2:5], ["aborted", str(done), "6"])
                self.assertEqual(self.ask("MOT1:POS 0;*OPC?"), "1")

    def test_a_run_outside_the_range_is_refused_and_sends_nothing(self):
        before = self.moves_sent()
        self.assertEqual(self.ask("SEQ:CLE;APP 700,NAN,NAN;APP -30,NAN,NAN;CHEC?"), "0")
        self.assertEqual(self.ask("SYST:ERR?"),
                         '-222,"Data out of range;point 2, motor 1: the move from 699.994 to -30.000 degrees goes '
                         '729.994 degrees, beyond the 720 o..."')
        self.inst.write("SEQ:RUN")
        self.assertTrue(self.ask("SYST:ERR?").startswith('-222,"Data out of range;point 2, motor 1:'))
        self.assertEqual(self.ask("SEQ:STAT?;:MOT1:STEP?"), "IDLE;0")
        self.assertEqual(self.moves_sent(), before)
        self.inst.write("SEQ:APP 1,2")
        self.inst.write("SEQ:REP 0")
        self.assertTrue(self.ask("SYST:ERR?").startswith("-109,"))
        self.assertEqual(self.ask("SYST:ERR?"),
                         '-222,"Data out of range;repeat 0 is not a whole number from 1 to 10000"')

    def test_a_go_ahead_that_does_not_come_fails_the_run(self):
        self.assertEqual(self.ask("SEQ:CLE;SCAN 1,10,30,10;WAIT 1;WAIT?"), "1.0")
        self.inst.write("SEQ:RUN")
        self.state_becomes("WAIT")
        self.assertEqual(self.ask("SEQ:POIN?"), "0")
        self.inst.write("SEQ:NEXT")
        wait_for(lambda: self.ask("SEQ:POIN?;STAT?") == "1;WAIT", 30.0, "the second point's wait")
        self.state_becomes("FAIL", timeout=10.0)
        self.assertEqual(self.ask("SEQ:POIN?"), "1")
        outcome = self.log_rows()[-1]
        self.assertEqual(outcome[2:6], ["failed", "1", "3", "no go-ahead came within 1.0 s"])
        self.inst.write("SEQ:NEXT")
        self.assertEqual(self.ask("SYST:ERR?"),
                         '-221,"Settings conflict;the run is not waiting for a go-ahead"')

    def test_a_server_killed_mid_run_resumes_after_its_last_point(self):
        self.assertEqual(self.ask("SEQ:CLE;SCAN 1,10,60,10;END STAR;WAIT 60;COUN?"), "6")
        self.inst.write("SEQ:RUN")
        # Point 4 has moved and waits for its go-ahead; 3 are logged.
        self.give_go_aheads_until(lambda: self.ask("SEQ:POIN?;STAT?") == "3;WAIT")
        log = self.ask("SEQ:LOG?")
        self.assertEqual(len(self.moves_sent()), 4)
        self.server.send_signal(signal.SIGKILL)
        self.server.wait(timeout=20)

        self.start_server()
        self.assertEqual(self.ask("SEQ:STAT?;POIN?"), "UNF;3")
        self.inst.write("SEQ:RES")
        self.give_go_aheads_until(lambda: self.ask("SEQ:STAT?") == "DONE")
        self.assertEqual(self.ask("SEQ:LOG?;POIN?"), f"{log};6")
        self.assertEqual(self.ask("SYST:ERR?"), '0,"No error"')
        # Point 4 stood where it was sent: only points 5 and 6 moved, then back to the start.
        self.assertEqual(self.moves_sent()[4:], ["a11050", "a11049", "a1-6296"])
        self.assertEqual(self.ask("MOT1:STEP?"), "0")
        rows = self.log_rows()
        self.assertEqual([int(r[2]) for r in rows if r[0] == "point"], [1, 2, 3, 4, 5, 6])
        resumed = [r for r in rows if r[0] == "resumed"]
        self.assertEqual(len(resumed), 1)
        self.assertEqual(resumed[0][2:], ["4", "4197", "0", "0"])
        self.assertEqual(rows[-1][2:5], ["completed", "6", "6"])

    def test_sigterm_during_a_run_stops_it_after_its_move(self):
        self.assertEqual(self.ask("SEQ:CLE;SCAN 1,0,90,10,0.3;COUN?"), "10")
        self.inst.write("SEQ:RUN")
        wait_for(lambda: int(self.ask("SEQ:POIN?")) >= 1, 30.0, "a point")
        log = self.ask("SEQ:LOG?").strip('"')
        self.server.send_signal(signal.SIGTERM)
        self.assertEqual(self.server.wait(timeout=30), 0)
        with open(log, newline="") as f:
            rows = list(csv.reader(f))
        self.assertEqual(rows[-1][2], "aborted")
        self.assertEqual(rows[-1][5], "the program is closing")


if __name__ == "__main__":
    unittest.main()
