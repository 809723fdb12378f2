"""How the programs end on a signal, against the simulated controller and its
EEPROM file: what was asked finishes, the positions are stored and the status
is 0; a second signal ends at once without storing; a standard output whose
reader went away changes nothing else. Moves are slowed down so that each
signal comes while the channel moves."""
import fcntl
import os
import re
import signal
import subprocess
import tempfile
import unittest

from program_fixture import ProgramTest, read_line, stop, wait_for

SERVER = os.environ["KVTRN5_SERVER"]
WINDOW = os.environ.get("KVTRN5_WINDOW")
DEMO = os.environ.get("KVTRN5_DEMO")
ICON_DIR = os.environ.get("KVTRN5_ICON_DIR")

# A 30 degree move on a TS-HLQ unit: 3148 steps, about 1.3 s at this pace.
SLOW = 0.5
STEPS_30 = 3148
F_SETPIPE_SZ = 1031  # fcntl's, on Linux
SECOND_SIGNAL_MESSAGE = "stopped again; ending without storing the positions in EEPROM"


def catches(pid, signum):
    """Whether process `pid` has a handler for `signum` installed."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("SigCgt:"):
                return bool(int(line.split()[1], 16) & (1 << (signum - 1)))
    return False


class Signals(ProgramTest):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = folder.name
        self.eeprom = os.path.join(folder.name, "eeprom")
        self.port = self.start_simulator("--eeprom", self.eeprom, speedup=SLOW)

    def stored(self):
        """The positions in the simulator's EEPROM; none when nothing was stored."""
        if not os.path.exists(self.eeprom):
            return None
        with open(self.eeprom) as f:
            return [int(x) for x in f.read().split()]

    def start_moving(self, inst, degrees=30):
        inst.write(f"MOT1:MOVE {degrees}")
        self.assertEqual(inst.query("MOT1:STAT?"), "MOV")

    def assert_ends(self, process, status):
        self.assertEqual(process.wait(timeout=60), status)


class ServerSignals(Signals):
    def start_server(self, **kwargs):
        return self.start([SERVER, "--port", self.port, "--remote-listen", "127.0.0.1:0", "--no-journal"], **kwargs)

    def serve(self, server):
        tcp_port = int(read_line(server, r"listening on 127\.0\.0\.1:(\d+)").group(1))
        inst = self.open_visa(tcp_port)
        wait_for(lambda: inst.query("SYST:CONN:STAT?") == "1", what="the server to connect")
        return inst

    def test_sigterm_sigint_and_sighup_let_the_move_finish_and_store(self):
        for stop_signal in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=stop_signal.name):
                if os.path.exists(self.eeprom):
                    os.remove(self.eeprom)
                server = self.start_server()
                inst = self.serve(server)
                self.assertEqual(inst.query("MOT1:RES;*OPC?"), "1")
                self.start_moving(inst)
                server.send_signal(stop_signal)
                self.assert_ends(server, 0)
                self.assertEqual(self.stored(), [STEPS_30, 0, 0])

    def test_a_closed_standard_output_stops_nothing(self):
        # kvtrn5-server ... | head -1
        server = self.start_server()
        head = subprocess.Popen(["head", "-1"], stdin=server.stdout, stdout=subprocess.PIPE, text=True)
        server.stdout.close()
        self.addCleanup(stop, head)
        # "kvtrn5-server: listening on 127.0.0.1:PORT for /dev/pts/N"
        tcp_port = int(head.stdout.readline().split(" for ")[0].rsplit(":", 1)[1])
        head.wait(timeout=20)
        inst = self.open_visa(tcp_port)
        wait_for(lambda: inst.query("SYST:CONN:STAT?") == "1", what="the server to connect")
        # "Running......" and "Finished!" go to a pipe nobody reads any more.
        self.start_moving(inst)
        self.assertEqual(inst.query("*OPC?;:MOT1:STEP?"), f"1;{STEPS_30}")
        self.start_moving(inst, -30)
        server.send_signal(signal.SIGTERM)
        self.assert_ends(server, 0)
        self.assertEqual(self.stored(), [0, 0, 0])

    def test_a_standard_output_nobody_reads_holds_nothing_up(self):
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        fcntl.fcntl(write_end, F_SETPIPE_SZ, 4096)  # full after a few dozen lines
        server = self.start_server(stdout=write_end)
        os.close(write_end)
        with open(read_end, closefd=False) as out:
            tcp_port = int(re.search(r"listening on 127\.0\.0\.1:(\d+)", out.readline()).group(1))
        # From here on nothing reads the pipe.
        inst = self.open_visa(tcp_port)
        wait_for(lambda: inst.query("SYST:CONN:STAT?") == "1", what="the server to connect")
        for _ in range(100):  # "Running......" and "Finished!" each time: far more than the pipe holds
            self.assertEqual(inst.query("MOT1:MOVE 0;*OPC?"), "1")
        self.start_moving(inst)
        server.send_signal(signal.SIGTERM)
        self.assert_ends(server, 0)
        self.assertEqual(self.stored(), [STEPS_30, 0, 0])

    def test_a_second_signal_ends_at_once_without_storing(self):
        server = self.start_server(stderr=subprocess.PIPE)
        inst = self.serve(server)
        self.start_moving(inst, 700)  # about a minute at this pace
        server.send_signal(signal.SIGTERM)
        read_line(server, r"Closing after Motor 1 Move_run; then the positions are stored in EEPROM")
        server.send_signal(signal.SIGINT)
        self.assert_ends(server, 1)
        self.assertIn("kvtrn5-server: " + SECOND_SIGNAL_MESSAGE, server.stderr.read())
        self.assertIsNone(self.stored())


@unittest.skipUnless(WINDOW, "the window is not built")
class WindowSignals(Signals):
    def start_window(self, **kwargs):
        self.journal = os.path.join(self.folder, "journal.log")
        window = self.start([WINDOW, "--remote-listen", "127.0.0.1:0", "--port", self.port,
                             "--journal", self.journal],
                            cwd=ICON_DIR, env=dict(os.environ, QT_QPA_PLATFORM="offscreen"), **kwargs)
        tcp_port = int(read_line(window, r"remote control on port (\d+)").group(1))
        inst = self.open_visa(tcp_port)
        self.assertEqual(inst.query("SYST:CONN;*OPC?;CONN:STAT?"), "1;1")
        return window, inst

    def journal_says(self, text):
        with open(self.journal) as f:
            return any(text in line for line in f)

    def test_sigterm_and_sighup_close_the_window_after_the_move_and_store(self):
        for stop_signal in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            with self.subTest(signal=stop_signal.name):
                if os.path.exists(self.eeprom):
                    os.remove(self.eeprom)
                window, inst = self.start_window()
                self.assertEqual(inst.query("MOT1:RES;*OPC?"), "1")
                self.start_moving(inst)
                window.send_signal(stop_signal)
                self.assert_ends(window, 0)
                self.assertEqual(self.stored(), [STEPS_30, 0, 0])
                self.assertTrue(self.journal_says("Finished!"))

    def test_a_second_signal_ends_the_window_at_once_without_storing(self):
        window, inst = self.start_window(stderr=subprocess.PIPE)
        self.start_moving(inst, 700)
        window.send_signal(signal.SIGTERM)
        wait_for(lambda: self.journal_says("Closing after Motor 1 Move_run"), what="the window to start closing")
        window.send_signal(signal.SIGHUP)
        self.assert_ends(window, 1)
        self.assertIn("kvtrn5: " + SECOND_SIGNAL_MESSAGE, window.stderr.read())
        self.assertIsNone(self.stored())


@unittest.skipUnless(DEMO, "the demo is not built")
class DemoSignals(ProgramTest):
    def test_sigterm_closes_the_demo(self):
        demo = self.start([DEMO], cwd=ICON_DIR, env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))
        read_line(demo, r"Simulated controller on ")
        wait_for(lambda: catches(demo.pid, signal.SIGTERM), what="the demo to watch for SIGTERM")
        demo.send_signal(signal.SIGTERM)
        self.assertEqual(demo.wait(timeout=20), 0)


if __name__ == "__main__":
    unittest.main()
