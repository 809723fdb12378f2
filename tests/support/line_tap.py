"""A pseudo-terminal between a program and the simulated controller: every
byte is passed on, the time each END reaches the program is noted, and the
test can hold the controller's bytes back (a slow line) and let them go."""
import os
import select
import termios
import threading
import time
import tty


class LineTap:
    def __init__(self, sim_port):
        self.program_side, self.keep_open = os.openpty()
        tty.setraw(self.keep_open)
        # The program opens this path as its serial port.
        self.path = os.ttyname(self.keep_open)
        self.sim = os.open(sim_port, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.sim)
        termios.tcflush(self.sim, termios.TCIOFLUSH)
        self.ends = []  # time.monotonic() of each END passed on
        self.held = threading.Event()
        self.running = True
        self.thread = threading.Thread(target=self.forward, daemon=True)
        self.thread.start()

    def hold(self):
        """The controller's bytes wait here until release()."""
        self.held.set()

    def release(self):
        self.held.clear()

    def last_end_before(self, moment):
        return max(t for t in list(self.ends) if t <= moment)

    def forward(self):
        while self.running:
            ready, _, _ = select.select([self.program_side] + ([] if self.held.is_set() else [self.sim]), [], [],
                                        0.05)
            for fd in ready:
                try:
                    data = os.read(fd, 4096)
                except OSError:
                    continue
                if fd == self.sim:
                    if b"END" in data:
                        self.ends.append(time.monotonic())
                    os.write(self.program_side, data)
                else:
                    os.write(self.sim, data)

    def close(self):
        self.running = False
        self.thread.join()
        for fd in (self.program_side, self.keep_open, self.sim):
            os.close(fd)
