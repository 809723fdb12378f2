"""A facility's scale: many controllers, each served by its own kvtrn5-tango
instance, all registered in one Tango database (scripts/tango-db.sh), on
this machine's loopback.

A client moves every motor of every controller and waits by change events
only. A controller moves one channel at a time (it answers a move only when
the channel stands still, and the session interlocks the others), so each
controller works through its three channels in turn, the next move started
by the event that ends the one before; all controllers at once. The time for
all of them is set beside the time for one controller alone doing the same,
in interleaved rounds of the same run. Then the resident memory of each
server, and the processor time they take while connected and idle.

    /usr/bin/python3 bench/tango/scale_bench.py [--build build-test] [--controllers 16] [--rounds 5]

Every motor is checked to stand where it was sent; the run ends with status 1
if one does not (the short run in ctest relies on that).
"""
import argparse
import os
import queue
import re
import subprocess
import sys
import tempfile
import time

import tango

from bench_processes import (TANGO_DB, Processes, cpu_seconds, pings, programs, proportional_mb, resident_mb,
                             spread, wait_until)

MOVE = 20.0  # degrees; about half a second at the Median speed


class Controller:
    def __init__(self, index):
        self.family = f"bench/kvtrn5-{index + 1}"
        self.instance = f"scale{index + 1}"
        self.ctrl_name = f"{self.family}/ctrl"
        self.motor_names = [f"{self.family}/m{channel}" for channel in (1, 2, 3)]


def register(database, controller, port):
    for device_class, names in (("Kvtrn5Controller", [controller.ctrl_name]), ("Kvtrn5Motor", controller.motor_names)):
        for name in names:
            info = tango.DbDevInfo()
            info.server = f"kvtrn5-tango/{controller.instance}"
            info._class = device_class
            info.name = name
            database.add_device(info)
    database.put_device_property(controller.ctrl_name, {"Port": [port], "Types": ["TS-HLQ", "RBX-ONK", "TS-HLQ"]})
    for channel, name in enumerate(controller.motor_names, start=1):
        database.put_device_property(name, {"Controller": [controller.ctrl_name], "Channel": [str(channel)]})


class Mover:
    """Moves the motors of the controllers given, each controller's in turn,
    waiting by events; the time it took."""

    def __init__(self, controllers):
        self.controllers = controllers
        self.ended = queue.Queue()
        self.pending = {}
        for c, controller in enumerate(controllers):
            for k, motor in enumerate(controller.motors):
                motor.subscribe_event("State", tango.EventType.CHANGE_EVENT,
                                      lambda event, key=(c, k): self.arrived(key, event))

    def arrived(self, key, event):
        if event.err or event.attr_value.value != tango.DevState.ON:
            return
        if self.pending.pop(key, False):
            self.ended.put(key)

    def start(self, c, k, degrees):
        self.pending[(c, k)] = True
        self.controllers[c].motors[k].MoveRelative(degrees)

    def run(self, which, degrees):
        start = time.perf_counter()
        for c in which:
            self.start(c, 0, degrees)
        left = 3 * len(which)
        while left:
            c, k = self.ended.get(timeout=120)
            left -= 1
            if k < 2:
                self.start(c, k + 1, degrees)
        return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build-test")
    parser.add_argument("--controllers", type=int, default=16)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--idle", type=float, default=10.0, help="seconds of idle processor time measured")
    args = parser.parse_args()
    sim, server = programs(args.build)

    with tempfile.TemporaryDirectory() as folder, Processes() as processes:
        db_folder = os.path.join(folder, "db")
        started = subprocess.run([TANGO_DB, "start", db_folder], env=dict(os.environ, TANGO_DB_PORT="0"),
                                 capture_output=True, text=True, check=True)
        try:
            tango_host = re.search(r"TANGO_HOST=(\S+)", started.stdout).group(1)
            measure(args, processes, sim, server, tango_host)
        finally:
            processes.close()
            subprocess.run([TANGO_DB, "stop", db_folder], capture_output=True)


def measure(args, processes, sim, server, tango_host):
    host, port = tango_host.split(":")
    database = tango.Database(host, int(port))
    environment = dict(processes.environment, TANGO_HOST=tango_host)
    controllers = [Controller(i) for i in range(args.controllers)]
    for controller in controllers:
        register(database, controller, processes.simulator(sim, "--speedup", "1", "--baud", "9600"))

    began = time.perf_counter()
    servers = [processes.start([server, "--no-journal", c.instance, "-ORBendPoint", "giop:tcp:127.0.0.1:"],
                               env=environment) for c in controllers]
    for process in servers:
        processes.read_line(process, "kvtrn5-tango: serving")
    for controller in controllers:
        controller.ctrl = tango.DeviceProxy(f"tango://{tango_host}/{controller.ctrl_name}")
        controller.motors = [tango.DeviceProxy(f"tango://{tango_host}/{name}") for name in controller.motor_names]
        for device in [controller.ctrl, *controller.motors]:
            wait_until(lambda: pings(device), what=f"{device.dev_name()} answering")
        controller.ctrl.Connect()
    for controller in controllers:
        wait_until(lambda: controller.ctrl.state() == tango.DevState.ON, what=f"{controller.ctrl_name} ON")
    print(f"{len(controllers)} servers started and connected in {time.perf_counter() - began:.1f} s "
          f"({3 * len(controllers)} motors)")

    mover = Mover(controllers)
    everyone = list(range(len(controllers)))
    alone, together, ratios = [], [], []
    for _ in range(args.rounds):
        # Forth and back: every motor ends each round where it began.
        one = (mover.run([0], MOVE) + mover.run([0], -MOVE)) / 2
        all_at_once = (mover.run(everyone, MOVE) + mover.run(everyone, -MOVE)) / 2
        alone.append(one)
        together.append(all_at_once)
        ratios.append(all_at_once / one)
    check_positions(controllers)
    print(f"one controller, 3 moves in turn (s):   min/median/max {fmt(spread(alone), 2)}")
    print(f"all {len(controllers)} at once (s):                min/median/max {fmt(spread(together), 2)}")
    print(f"all / one (goal <= 1.2):              min/median/max {fmt(spread(ratios), 2)}")

    memory = [resident_mb(process.pid) for process in servers]
    print(f"resident memory per server (MB):      min/median/max {fmt(spread(memory), 1)}")
    shares = [proportional_mb(process.pid) for process in servers]
    print(f"... its share, libraries divided (MB): min/median/max {fmt(spread(shares), 1)}, "
          f"{sum(shares):.0f} for all")
    before = [cpu_seconds(process.pid) for process in servers]
    time.sleep(args.idle)
    idle = [(cpu_seconds(process.pid) - b) / args.idle * 100 for process, b in zip(servers, before)]
    print(f"processor while idle, % of a core:    min/median/max {fmt(spread(idle), 2)} per server, "
          f"{sum(idle):.1f} for all")


def check_positions(controllers):
    """Every motor stands where it began: each round moves it forth and back."""
    wrong = []
    for controller in controllers:
        for name, motor in zip(controller.motor_names, controller.motors):
            steps = motor.read_attribute("Steps").value
            if steps != 0:
                wrong.append(f"{name} at {steps} steps")
    if wrong:
        print("motors not where they were sent: " + ", ".join(wrong))
        sys.exit(1)


def fmt(values, places):
    return " / ".join(f"{value:.{places}f}" for value in values)


if __name__ == "__main__":
    main()
