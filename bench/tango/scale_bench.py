"""A facility's scale: many controllers, all registered in one Tango database
(scripts/tango-db.sh), on this machine's loopback, served two ways in one
run: one kvtrn5-tango process for every controller, then one process for
all of them. The simulated controllers are the same for both.

A client moves every motor of every controller and waits by change events
only. A controller moves one channel at a time (it answers a move only when
the channel stands still, and the session interlocks the others), so each
controller works through its three channels in turn, the next move started
by the event that ends the one before; all controllers at once. The time for
all of them is set beside the time for one controller alone doing the same,
in interleaved rounds. Then the servers' resident and proportional memory,
and the processor time they take while connected and idle.

    /usr/bin/python3 bench/tango/scale_bench.py [--build build-test] [--controllers 64] [--rounds 5]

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
    def __init__(self, family, index, port):
        self.ctrl_name = f"bench/{family}-{index + 1}/ctrl"
        self.motor_names = [f"bench/{family}-{index + 1}/m{channel}" for channel in (1, 2, 3)]
        self.port = port


def register(database, server, controllers):
    for controller in controllers:
        for device_class, names in (("Kvtrn5Controller", [controller.ctrl_name]),
                                    ("Kvtrn5Motor", controller.motor_names)):
            for name in names:
                info = tango.DbDevInfo()
                info.server = server
                info._class = device_class
                info.name = name
                database.add_device(info)
        database.put_device_property(controller.ctrl_name,
                                     {"Port": [controller.port], "Types": ["TS-HLQ", "RBX-ONK", "TS-HLQ"]})
        for channel, name in enumerate(controller.motor_names, start=1):
            database.put_device_property(name, {"Controller": [controller.ctrl_name], "Channel": [str(channel)]})


class Mover:
    """Moves the motors of the controllers given, each controller's in turn,
    waiting by events; the time it took."""

    def __init__(self, controllers):
        self.controllers = controllers
        self.ended = queue.Queue()
        self.pending = {}
        self.subscriptions = []
        for c, controller in enumerate(controllers):
            for k, motor in enumerate(controller.motors):
                self.subscriptions.append((motor, motor.subscribe_event(
                    "State", tango.EventType.CHANGE_EVENT, lambda event, key=(c, k): self.arrived(key, event))))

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
            try:
                c, k = self.ended.get(timeout=120)
            except queue.Empty:
                raise RuntimeError("no end of a move came within 120 s: " + self.waiting()) from None
            left -= 1
            if k < 2:
                self.start(c, k + 1, degrees)
        return time.perf_counter() - start

    def waiting(self):
        """The moves still awaited, with what their motors say now."""
        said = []
        for (c, k) in list(self.pending):
            motor = self.controllers[c].motors[k]
            said.append(f"{motor.dev_name()} {motor.state()} ({motor.status()!r})")
        return "; ".join(said) or "none"

    def close(self):
        for motor, subscription in self.subscriptions:
            motor.unsubscribe_event(subscription)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build-test")
    parser.add_argument("--controllers", type=int, default=64)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--idle", type=float, default=10.0, help="seconds of idle processor time measured")
    parser.add_argument("--ways", default="processes,one process",
                        help="which ways to serve them, of 'processes' and 'one process'")
    args = parser.parse_args()
    sim, server = programs(args.build)

    with tempfile.TemporaryDirectory() as folder, Processes() as processes:
        db_folder = os.path.join(folder, "db")
        started = subprocess.run([TANGO_DB, "start", db_folder], env=dict(os.environ, TANGO_DB_PORT="0"),
                                 capture_output=True, text=True, check=True)
        try:
            tango_host = re.search(r"TANGO_HOST=(\S+)", started.stdout).group(1)
            host, port = tango_host.split(":")
            database = tango.Database(host, int(port))
            ports = [processes.simulator(sim, "--speedup", "1", "--baud", "9600") for _ in range(args.controllers)]
            wrong = []
            for way in args.ways.split(","):
                wrong += measure(args, processes, server, tango_host, database, ports, way)
        finally:
            processes.close()
            subprocess.run([TANGO_DB, "stop", db_folder], capture_output=True)
    if wrong:
        print("motors not where they were sent: " + ", ".join(wrong))
        sys.exit(1)


def measure(args, processes, server, tango_host, database, ports, way):
    """Serves the controllers on `ports` one process each, or all in one;
    the motors found where they were not sent."""
    environment = dict(processes.environment, TANGO_HOST=tango_host)
    family = "each" if way == "processes" else "all"
    controllers = [Controller(family, i, port) for i, port in enumerate(ports)]
    if way == "processes":
        instances = []
        for i, controller in enumerate(controllers):
            register(database, f"kvtrn5-tango/each{i + 1}", [controller])
            instances.append(f"each{i + 1}")
    else:
        register(database, "kvtrn5-tango/all", controllers)
        instances = ["all"]

    began = time.perf_counter()
    servers = [processes.start([server, "--no-journal", instance, "-ORBendPoint", "giop:tcp:127.0.0.1:"],
                               env=environment) for instance in instances]
    for process in servers:
        processes.read_line(process, "kvtrn5-tango: serving", timeout=300)
    for controller in controllers:
        controller.ctrl = tango.DeviceProxy(f"tango://{tango_host}/{controller.ctrl_name}")
        controller.motors = [tango.DeviceProxy(f"tango://{tango_host}/{name}") for name in controller.motor_names]
        for device in [controller.ctrl, *controller.motors]:
            wait_until(lambda: pings(device), timeout=120, what=f"{device.dev_name()} answering")
    # They connect by themselves.
    for controller in controllers:
        wait_until(lambda: controller.ctrl.state() == tango.DevState.ON, timeout=120,
                   what=f"{controller.ctrl_name} ON")
    print(f"--- {len(controllers)} controllers ({3 * len(controllers)} motors), {way}: "
          f"{len(servers)} server{'s' if len(servers) > 1 else ''} started and connected in "
          f"{time.perf_counter() - began:.1f} s")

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
    mover.close()
    wrong = misplaced(controllers)
    print(f"one controller, 3 moves in turn (s):    min/median/max {fmt(spread(alone), 2)}")
    print(f"all {len(controllers)} at once (s):                 min/median/max {fmt(spread(together), 2)}")
    print(f"all / one (goal <= 1.2):               min/median/max {fmt(spread(ratios), 2)}")

    resident = [resident_mb(process.pid) for process in servers]
    shares = [proportional_mb(process.pid) for process in servers]
    print(f"resident memory (MB):                  {sum(resident):.0f} for all, "
          f"min/median/max {fmt(spread(resident), 1)} per process")
    print(f"proportional memory (MB):              {sum(shares):.0f} for all, "
          f"min/median/max {fmt(spread(shares), 1)} per process")
    before = [cpu_seconds(process.pid) for process in servers]
    time.sleep(args.idle)
    idle = [(cpu_seconds(process.pid) - b) / args.idle * 100 for process, b in zip(servers, before)]
    print(f"processor while idle (% of a core):    {sum(idle):.2f} for all")
    for process in servers:
        processes.stop(process)
    return wrong


def misplaced(controllers):
    """The motors not standing where they began: each round moves them forth and back."""
    wrong = []
    for controller in controllers:
        for name, motor in zip(controller.motor_names, controller.motors):
            steps = motor.read_attribute("Steps").value
            if steps != 0:
                wrong.append(f"{name} at {steps} steps")
    return wrong


def fmt(values, places):
    return " / ".join(f"{value:.{places}f}" for value in values)


if __name__ == "__main__":
    main()
