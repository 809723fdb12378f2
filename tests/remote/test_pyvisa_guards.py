"""Soft limits, named positions and time left through kvtrn5-server, driven by
a real VISA client against the simulated controller on a 9600-baud line: every
kind of move against a channel's limits (a refused one sends the controller
nothing, by its transcript), limits and positions kept in the settings file
across a restart, and the time left while a move runs."""
import json
import os
import signal
import tempfile
import time
import unittest

from program_fixture import ProgramTest, read_line, wait_for

SERVER = os.environ["KVTRN5_SERVER"]
NO_ERROR = '0,"No error"'
NOT_A_NUMBER = "9.91E+37"


def outside(target):
    return (f"Motor 1: {target} degrees lies outside its limits (-10.000 to 30.000 degrees); "
            "nothing was sent")


class GuardedServer(ProgramTest):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.settings = os.path.join(folder.name, "settings.json")
        self.transcript = os.path.join(folder.name, "transcript")
        self.port = self.start_simulator("--transcript", self.transcript, speedup=self.speedup())
        self.serve()

    def speedup(self):
        return 200

    def serve(self):
        self.server = self.start([SERVER, "--port", self.port, "--settings", self.settings,
                                  "--remote-listen", "127.0.0.1:0", "--no-journal"])
        tcp_port = int(read_line(self.server, r"listening on 127\.0\.0\.1:(\d+)").group(1))
        read_line(self.server, r"Device Connected!")
        self.inst = self.open_visa(tcp_port)

    def received(self):
        """The commands the controller has received, by its transcript."""
        with open(self.transcript) as f:
            return [line for line in f if " < " in line]

    def error(self):
        return self.inst.query("SYST:ERR?")


class LimitsAndPositions(GuardedServer):
    # (what, start degrees, line, error, channel 1's steps after); limits -10 to 30 on channel 1.
    TABLE = [
        ("inside", 0, "MOT1:POS 20", NO_ERROR, 2098),
        ("exactly on the high limit", 0, "MOT1:POS 30", NO_ERROR, 3148),
        ("exactly on the low limit", 0, "MOT1:POS -10", NO_ERROR, -1049),
        ("outside", 0, "MOT1:POS 45", f'-222,"Data out of range;{outside("45.000")}"', 0),
        ("relative move ending outside", 20, "MOT1:MOVE 25", f'-222,"Data out of range;{outside("44.991")}"', 2098),
        ("back inside from beyond", 45, "MOT1:MOVE -20", NO_ERROR, 2624),
        ("reset from beyond", 45, "MOT1:RES", NO_ERROR, 0),
        ("jog", 0, "MOT1:JOG FORW", '-221,"Settings conflict;Motor 1 has limits set: Forward and Backward stay off; '
         'move it by steps"', 0),
    ]

    def test_every_move_against_the_limits(self):
        inst = self.inst
        # Named positions saved where the channels stood: about 45 and 20
        # degrees on channel 1, 10 on channel 2 (which has no limits).
        far = inst.query('MOT1:POS 45;*WAI;:MOT2:POS 10;:POS:PRES:SAVE "far";:MOT1:STEP?;ANG?').split(";")
        near = inst.query('MOT1:POS 20;:POS:PRES:SAVE "near";:MOT1:STEP?;:POS:PRES:CAT?').split(";")
        self.assertEqual(near[1], '"far","near"')
        self.assertEqual(self.error(), NO_ERROR)
        self.assertEqual(inst.query("MOT1:LIM -10,30;LIM:STAT?;:MOT1:LIM?"), "0;-10.0,30.0")
        table = self.TABLE + [
            ("named position partly outside", 0, 'POS:PRES:REC "far"',
             f'-222,"Data out of range;{outside(f"{float(far[1]):.3f}")}"', 0),
            ("named position inside", 0, 'POS:PRES:REC "near"', NO_ERROR, int(near[0])),
        ]
        for what, start, line, error, steps in table:
            with self.subTest(what):
                self.assertEqual(inst.query(f"MOT1:LIM:STAT OFF;:MOT1:POS {start};*WAI;:MOT2:POS 0;"
                                            ":MOT1:LIM:STAT ON;*OPC?;:SYST:ERR?"), "1;" + NO_ERROR)
                before = [inst.query(f"MOT{n}:STEP?") for n in (1, 2, 3)]
                received = len(self.received())
                self.assertEqual(inst.query(line + ";*OPC?"), "1")
                self.assertEqual(self.error(), error)
                self.assertEqual(int(inst.query("MOT1:STEP?")), steps)
                if error == NO_ERROR:
                    self.assertGreater(len(self.received()), received)
                else:
                    self.assertEqual(len(self.received()), received)
                    self.assertEqual([inst.query(f"MOT{n}:STEP?") for n in (1, 2, 3)], before)
                self.assertEqual(inst.query("MOT1:STOP;*OPC?;:SYST:ERR?"), "1;" + NO_ERROR)

    def test_limits_and_positions_outlive_the_server(self):
        inst = self.inst
        self.assertEqual(inst.query("MOT3:LIM -90,90;LIM:STAT ON;:MOT3:POS 45;*OPC?;:SYST:ERR?"), "1;" + NO_ERROR)
        self.assertEqual(inst.query('POS:PRES:SAVE "crossed";SAVE \'it\'\'s\';DEL "crossed";CAT?'), '"it\'s"')
        with open(self.settings) as f:
            kept = json.load(f)
        motor3 = next(iter(kept["limits"].values()))["motor3"]
        self.assertEqual(motor3, {"low": -90, "high": 90, "enabled": True})
        self.assertEqual([p["name"] for p in kept["presets"]], ["it's"])

        self.server.send_signal(signal.SIGTERM)
        self.assertEqual(self.server.wait(timeout=20), 0)
        self.serve()
        self.assertEqual(self.inst.query("MOT3:LIM?;LIM:STAT?;:POS:PRES:CAT?"), '-90.0,90.0;1;"it\'s"')
        self.assertTrue(self.inst.query("MOT3:POS 100;*OPC?;:SYST:ERR?").startswith("1;-222,"))

    def test_names_and_values_refused(self):
        cases = [
            ('POS:PRES:REC "nowhere"', '-224,"Illegal parameter value;No position named ""nowhere"""'),
            ('POS:PRES:SAVE "' + "n" * 33 + '"',
             '-224,"Illegal parameter value;a name is 1 to 32 printable characters, no space first or last"'),
            ("MOT1:LIM 30,-10", '-222,"Data out of range;the low limit lies above the high one"'),
            ("MOT1:LIM -800,0", '-222,"Data out of range;limits lie within -720 to 720 degrees"'),
            ("MOT1:LIM abc,0", '-104,"Data type error;not a number: abc"'),
            ("MOT1:LIM:STAT ON", '-221,"Settings conflict;Motor 1 has no limits yet: set them with MOTor1:LIMit"'),
        ]
        received = len(self.received())
        for line, error in cases:
            with self.subTest(line):
                self.inst.write(line)
                self.assertEqual(self.error(), error)
        self.assertEqual(self.inst.query("MOT1:LIM?;LIM:STAT?;:POS:PRES:CAT?"), '-9.9E+37,9.9E+37;0;""')
        self.assertEqual(len(self.received()), received)


class SettingsThatCannotBeKept(GuardedServer):
    """The folder of the settings file cannot be written: limits set are an
    error for the client that set them, never a silent loss."""

    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        # Where the folder should be stands a file: nobody, root included, writes there.
        blocker = os.path.join(folder.name, "kvtrn5")
        with open(blocker, "w"):
            pass
        self.settings = os.path.join(blocker, "settings.json")
        self.transcript = os.path.join(folder.name, "transcript")
        self.port = self.start_simulator("--transcript", self.transcript, speedup=self.speedup())
        self.serve()

    def test_limits_and_positions_not_kept_are_errors(self):
        inst = self.inst
        self.assertEqual(inst.query("MOT2:LIM -5,5;LIM:STAT ON;:MOT2:LIM?;LIM:STAT?"), "-9.9E+37,9.9E+37;0")
        self.assertTrue(self.error().startswith('-250,"Mass storage error;'))
        inst.write('*CLS;:POS:PRES:SAVE "kept"')
        self.assertTrue(self.error().startswith('-250,"Mass storage error;'))
        self.assertEqual(inst.query("POS:PRES:CAT?"), '""')


class DamagedSettings(GuardedServer):
    """A damaged file never means no limits: every move is refused, naming the
    entry, until the file is mended, and the original is kept."""

    def serve(self):
        if not os.path.exists(self.settings):
            with open(self.settings, "w") as f:
                f.write('{"format": 2, "limits": {"x": {"motor1": {"low": -10, "high": 30, "enabled": true},}}}')
        super().serve()

    def test_moves_are_refused_until_the_file_is_mended(self):
        inst = self.inst
        received = len(self.received())
        inst.write("MOT1:POS 100")
        error = self.error()
        self.assertTrue(error.startswith('-221,"Settings conflict;Moves are refused until the settings file is'),
                        error)
        self.assertEqual(len(self.received()), received)
        self.assertTrue(any(".damaged-" in name for name in os.listdir(os.path.dirname(self.settings))))
        with open(self.settings, "w") as f:
            f.write('{"format": 2}')
        wait_for(lambda: inst.query("MOT1:POS 10;*OPC?;:SYST:ERR?") == "1;" + NO_ERROR, what="the mended file")


class TwoServersOnOneFile(GuardedServer):
    """Two servers, two controllers, one settings file: neither loses the
    other's named positions, and each sees the other's within a second."""

    def test_named_positions_of_both_are_kept(self):
        other_port = self.start_simulator(speedup=200)
        other = self.start([SERVER, "--port", other_port, "--settings", self.settings,
                            "--remote-listen", "127.0.0.1:0", "--no-journal"])
        other_tcp = int(read_line(other, r"listening on 127\.0\.0\.1:(\d+)").group(1))
        read_line(other, r"Device Connected!")
        b = self.open_visa(other_tcp)
        a = self.inst
        # Each change made once the one before has been made, by another program.
        for inst, line in ((a, 'POS:PRES:SAVE "fromA1"'), (b, 'POS:PRES:SAVE "fromB1"'),
                           (a, 'POS:PRES:SAVE "fromA2"'), (b, 'POS:PRES:DEL "fromA1"')):
            self.assertEqual(inst.query(line + ";*OPC?;:SYST:ERR?"), "1;" + NO_ERROR, line)
        for inst in (a, b):
            wait_for(lambda inst=inst: inst.query("POS:PRES:CAT?") == '"fromB1","fromA2"',
                     what="both programs' positions, seeing " + inst.query("POS:PRES:CAT?"))
            self.assertEqual(inst.query("SYST:ERR?"), NO_ERROR)
        with open(self.settings) as f:
            self.assertEqual([p["name"] for p in json.load(f)["presets"]], ["fromB1", "fromA2"])


class TimeLeft(GuardedServer):
    def speedup(self):
        return 4  # a 90 degree move takes about half a second

    def test_unknown_until_a_move_at_that_speed_was_seen(self):
        inst = self.inst
        self.assertEqual(inst.query("MOT1:TIME?;PROG?"), "0.0;1.0")
        inst.write("MOT1:MOVE 90")
        self.assertEqual(inst.query("MOT1:STAT?;TIME?"), "MOV;" + NOT_A_NUMBER)
        self.assertEqual(inst.query("*OPC?;:MOT1:TIME?;PROG?"), "1;0.0;1.0")

        inst.write("MOT1:MOVE -90")
        seen = []
        def estimated():
            state, left, done = inst.query("MOT1:STAT?;TIME?;PROG?").split(";")
            if state == "MOV" and left != NOT_A_NUMBER:
                seen.append((float(left), float(done)))
            return state == "IDLE"
        wait_for(estimated, what="the move's end")
        self.assertTrue(seen, "no estimate while the move ran")
        for left, done in seen:
            self.assertGreaterEqual(left, 0.0)
            self.assertLess(left, 10.0)
            self.assertTrue(0.0 <= done <= 1.0)
        self.assertEqual(self.error(), NO_ERROR)


if __name__ == "__main__":
    unittest.main()
