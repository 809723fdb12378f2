"""kvtrn5-tango against Tango's own reference, in one run on this machine:

* a read of a motor's Position beside a read of TangoTest's double_scalar
  (Debian's tango-test), both over Tango from this PyTango client, in
  interleaved rounds;
* the time from the controller's last END of a move (a move's exchange is
  followed by a read of the position; the END of that reply is the last the
  controller sends for the move) to the change event a subscriber gets for
  the move's end.

Both servers run without a database, on loopback. The simulated controller
is reached through a tap on the line, which forwards every byte and notes
when the END of the move under way goes to the server.

    /usr/bin/python3 bench/tango/tango_bench.py [--build build-test] [--rounds 7] [--reads 2000] [--moves 30]
"""
import argparse
import os
import queue
import select
import statistics
import termios
import threading
import time
import tty

import tango

from bench_processes import TANGO_TEST, Processes, free_port, pings, programs, spread, wait_until


class LineTap:
    """A pseudo-terminal for the server whose bytes go to and come from the
    simulator's; notes when each END reaches the server."""

    def __init__(self, sim_port):
        self.server_side, self.keep_open = os.openpty()
        tty.setraw(self.keep_open)
        self.path = os.ttyname(self.keep_open)
        self.sim = os.open(sim_port, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.sim)
        termios.tcflush(self.sim, termios.TCIOFLUSH)
        self.ends = []  # time.monotonic() of each END passed on
        self.running = True
        self.thread = threading.Thread(target=self.forward, daemon=True)
        self.thread.start()

    def last_end_before(self, moment):
        return max(t for t in list(self.ends) if t <= moment)

    def forward(self):
        while self.running:
            ready, _, _ = select.select([self.server_side, self.sim], [], [], 0.2)
            for fd in ready:
                try:
                    data = os.read(fd, 4096)
                except OSError:
                    continue
                if fd == self.sim:
                    if b"END" in data:
                        self.ends.append(time.monotonic())
                    os.write(self.server_side, data)
                else:
                    os.write(self.sim, data)

    def close(self):
        self.running = False
        self.thread.join()
        for fd in (self.server_side, self.keep_open, self.sim):
            os.close(fd)


def timed_reads(read, count):
    times = []
    for _ in range(count):
        start = time.perf_counter()
        read()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build-test")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--reads", type=int, default=2000)
    parser.add_argument("--moves", type=int, default=30)
    args = parser.parse_args()
    sim, server = programs(args.build)

    with Processes() as processes:
        sim_port = processes.simulator(sim, "--speedup", "50")
        tap = LineTap(sim_port)
        ours = free_port()
        kvtrn5 = processes.start([server, "--port", tap.path, "--no-journal", "bench", "-nodb", "-dlist",
                                  "Kvtrn5Controller::bench/kvtrn5/ctrl,Kvtrn5Motor::bench/kvtrn5/m1",
                                  "-ORBendPoint", f"giop:tcp:127.0.0.1:{ours}"])
        processes.read_line(kvtrn5, "kvtrn5-tango: serving")
        theirs = free_port()
        processes.start([TANGO_TEST, "bench", "-nodb", "-dlist", "sys/tg_test/1",
                         "-ORBendPoint", f"giop:tcp:127.0.0.1:{theirs}"])
        ctrl = tango.DeviceProxy(f"tango://127.0.0.1:{ours}/bench/kvtrn5/ctrl#dbase=no")
        motor = tango.DeviceProxy(f"tango://127.0.0.1:{ours}/bench/kvtrn5/m1#dbase=no")
        reference = tango.DeviceProxy(f"tango://127.0.0.1:{theirs}/sys/tg_test/1#dbase=no")
        for device in (ctrl, motor, reference):
            wait_until(lambda: pings(device), what=f"{device.dev_name()} answering")
        ctrl.Connect()
        wait_until(lambda: ctrl.state() == tango.DevState.ON, what="the controller connected")

        # --- read round trips, interleaved -------------------------------------
        ours_us, theirs_us, ratios = [], [], []
        for _ in range(args.rounds):
            mine = timed_reads(lambda: motor.read_attribute("Position"), args.reads)
            other = timed_reads(lambda: reference.read_attribute("double_scalar"), args.reads)
            ours_us.append(mine * 1e6)
            theirs_us.append(other * 1e6)
            ratios.append(mine / other)
        print(f"Position read, median of each round (us): min/median/max {fmt(spread(ours_us))}")
        print(f"TangoTest double_scalar read (us):          min/median/max {fmt(spread(theirs_us))}")
        print(f"ratio (goal <= 1.5):                        min/median/max {fmt(spread(ratios), 2)}")

        # --- the controller's END to a subscriber's event ----------------------
        events = queue.Queue()

        def arrived(event):
            if not event.err and event.attr_value.value == tango.DevState.ON:
                events.put(time.monotonic())

        subscription = motor.subscribe_event("State", tango.EventType.CHANGE_EVENT, arrived)
        events.get(timeout=10)  # the value as it was at subscription
        latencies = []
        for k in range(args.moves):
            motor.MoveRelative(1.0 if k % 2 == 0 else -1.0)
            received = events.get(timeout=20)
            latencies.append((received - tap.last_end_before(received)) * 1e3)
        motor.unsubscribe_event(subscription)
        latencies.sort()
        print(f"last END to State ON event (ms, goal < 5):       min/median/max {fmt(spread(latencies), 2)}"
              f" over {args.moves} moves")
        ctrl.Disconnect()
        tap.close()


def fmt(values, places=1):
    return " / ".join(f"{value:.{places}f}" for value in values)


if __name__ == "__main__":
    main()
