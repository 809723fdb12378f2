"""kvtrn5-tango against Tango's own reference, and a server of one
controller against one of many, in one run on this machine:

* a read of a motor's Position beside a read of TangoTest's double_scalar
  (Debian's tango-test), both over Tango from this PyTango client, in
  interleaved rounds; and the same read from a server of --controllers
  controllers (all connected) beside the one of a server of one;
* the time from the controller's last END of a move (a move's exchange is
  followed by a read of the position; the END of that reply is the last the
  controller sends for the move) to the change event a subscriber gets for
  the move's end, from the server of one controller and from the server of
  many, in turns.

The servers run without a Tango database (the one of many from Tango's file
database), on loopback. The measured controller of each is reached through
a tap on the line, which forwards every byte and notes when the END of the
move under way goes to the server.

    /usr/bin/python3 bench/tango/tango_bench.py [--build build-test] [--rounds 7] [--reads 2000] [--moves 30] [--controllers 64]
"""
import argparse
import os
import queue
import statistics
import sys
import tempfile
import time

import tango

from bench_processes import ROOT, TANGO_TEST, Processes, free_port, pings, programs, spread, wait_until

sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from line_tap import LineTap  # noqa: E402


def timed_reads(read, count):
    times = []
    for _ in range(count):
        start = time.perf_counter()
        read()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def many_controllers(processes, sim, server, count, folder):
    """A server of `count` controllers from a file database, the first behind
    a tap; its first controller and motor, and the tap."""
    tap = LineTap(processes.simulator(sim, "--speedup", "50"))
    ports = [tap.path] + [processes.simulator(sim, "--speedup", "50") for _ in range(count - 1)]
    lines = ["kvtrn5-tango/many/DEVICE/Kvtrn5Controller: " + ", ".join(f"bench/many-{i}/ctrl" for i in range(count)),
             "kvtrn5-tango/many/DEVICE/Kvtrn5Motor: " + ", ".join(f"bench/many-{i}/m1" for i in range(count))]
    for i, port in enumerate(ports):
        lines.append(f"bench/many-{i}/ctrl->Port: {port}")
        lines.append(f"bench/many-{i}/m1->Controller: bench/many-{i}/ctrl")
    database = os.path.join(folder, "many.db")
    with open(database, "w") as f:
        f.write("\n".join(lines) + "\n")
    address = free_port()
    process = processes.start([server, "--no-journal", "many", f"-file={database}",
                               "-ORBendPoint", f"giop:tcp:127.0.0.1:{address}"])
    processes.read_line(process, "kvtrn5-tango: serving", timeout=300)
    ctrls = [tango.DeviceProxy(f"tango://127.0.0.1:{address}/bench/many-{i}/ctrl#dbase=no") for i in range(count)]
    for ctrl in ctrls:
        wait_until(lambda: pings(ctrl) and ctrl.state() == tango.DevState.ON, timeout=120,
                   what=f"{ctrl.dev_name()} connected")
    motor = tango.DeviceProxy(f"tango://127.0.0.1:{address}/bench/many-0/m1#dbase=no")
    return ctrls[0], motor, tap


class EndToEvent:
    """The time from a motor's last END on its tapped line to the State ON
    event its subscriber gets."""

    def __init__(self, motor, tap):
        self.motor, self.tap = motor, tap
        self.events = queue.Queue()
        self.subscription = motor.subscribe_event("State", tango.EventType.CHANGE_EVENT, self.arrived)
        self.events.get(timeout=10)  # the value as it was at subscription
        self.degrees = 1.0

    def arrived(self, event):
        if not event.err and event.attr_value.value == tango.DevState.ON:
            self.events.put(time.monotonic())

    def move(self):
        self.motor.MoveRelative(self.degrees)
        self.degrees = -self.degrees
        received = self.events.get(timeout=20)
        return (received - self.tap.last_end_before(received)) * 1e3

    def close(self):
        self.motor.unsubscribe_event(self.subscription)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build-test")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--reads", type=int, default=2000)
    parser.add_argument("--moves", type=int, default=35)
    parser.add_argument("--controllers", type=int, default=64)
    args = parser.parse_args()
    sim, server = programs(args.build)

    with Processes() as processes, tempfile.TemporaryDirectory() as folder:
        tap = LineTap(processes.simulator(sim, "--speedup", "50"))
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
        wait_until(lambda: ctrl.state() == tango.DevState.ON, what="the controller connected")
        many_ctrl, many_motor, many_tap = many_controllers(processes, sim, server, args.controllers, folder)

        # --- read round trips, interleaved -------------------------------------
        ours_us, theirs_us, many_us, ratios, many_ratios = [], [], [], [], []
        for _ in range(args.rounds):
            mine = timed_reads(lambda: motor.read_attribute("Position"), args.reads)
            other = timed_reads(lambda: reference.read_attribute("double_scalar"), args.reads)
            crowded = timed_reads(lambda: many_motor.read_attribute("Position"), args.reads)
            ours_us.append(mine * 1e6)
            theirs_us.append(other * 1e6)
            many_us.append(crowded * 1e6)
            ratios.append(mine / other)
            many_ratios.append(crowded / mine)
        print(f"Position read, median of each round (us): min/median/max {fmt(spread(ours_us))}")
        print(f"TangoTest double_scalar read (us):          min/median/max {fmt(spread(theirs_us))}")
        print(f"ratio (goal <= 1.5):                        min/median/max {fmt(spread(ratios), 2)}")
        print(f"Position read, {args.controllers} controllers in the server (us): "
              f"min/median/max {fmt(spread(many_us))}")
        print(f"... / one controller (goal <= 1.1):         min/median/max {fmt(spread(many_ratios), 2)}")

        # --- the controller's END to a subscriber's event ----------------------
        alone, crowded = EndToEvent(motor, tap), EndToEvent(many_motor, many_tap)
        alone_ms, crowded_ms, event_ratios = [], [], []
        per_round = max(1, args.moves // args.rounds)
        for _ in range(args.rounds):
            one = [alone.move() for _ in range(per_round)]
            many = [crowded.move() for _ in range(per_round)]
            alone_ms += one
            crowded_ms += many
            event_ratios.append(statistics.median(many) / statistics.median(one))
        alone.close()
        crowded.close()
        print(f"last END to State ON event (ms, goal < 5):       min/median/max {fmt(spread(sorted(alone_ms)), 2)}"
              f" over {len(alone_ms)} moves")
        print(f"... {args.controllers} controllers in the server (ms):    "
              f"min/median/max {fmt(spread(sorted(crowded_ms)), 2)} over {len(crowded_ms)} moves")
        print(f"... round medians, many / one (goal <= 1.1):     min/median/max {fmt(spread(event_ratios), 2)}")
        ctrl.Disconnect()
        tap.close()
        many_tap.close()


def fmt(values, places=1):
    return " / ".join(f"{value:.{places}f}" for value in values)


if __name__ == "__main__":
    main()
