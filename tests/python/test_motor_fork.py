"""A Motor inherited by a child process (os.fork, multiprocessing) refuses every call and is
dropped silently there; the parent's connection goes on untouched.

Each scenario runs in a script of its own, so that the process that forks holds no simulator:
the test's simulator serves the script's Motor from outside."""
import textwrap
import unittest

from sim_fixture import MotorOverSimulator, run_python

# Waits for a child without ever hanging: "HUNG" when it has not ended in time.
PRELUDE = textwrap.dedent("""
    import contextlib, io, os, sys, time
    import kvtrn5

    def wait_for_child(pid, timeout=20.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                return os.waitstatus_to_exitcode(status)
            time.sleep(0.01)
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        return "HUNG"

    def refusal(call):
        try:
            call()
        except kvtrn5.IoError as error:
            return str(error)
        return "no error"

    m = kvtrn5.Motor(sys.argv[1], 3, ["TS-HLQ", "RBX-ONK", "TS-HLQ"], settle_wait=0)
    m.run(0, 30.0)
""")

CHILD_ENDINGS = {
    "sys.exit": "sys.exit(0)",
    "del then sys.exit": "del m; sys.exit(0)",
    "end of the script": "pass",
}


class ForkTest(MotorOverSimulator):
    def run_script(self, body):
        result = run_python("-c", PRELUDE + textwrap.dedent(body), self.sim.port)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result

    def test_a_child_is_refused_every_call_and_drops_the_motor_silently(self):
        for ending, code in CHILD_ENDINGS.items():
            with self.subTest(ending):
                self.sim.set_steps(0, 0)
                connected = len(self.sim.commands)
                result = self.run_script(f"""
                    sys.stdout.flush()
                    pid = os.fork()
                    if pid == 0:
                        for name, call in [("get_pos", lambda: m.get_pos(0)), ("run", lambda: m.run(0, 1.0)),
                                           ("disconnect", m.disconnect), ("field", lambda: m.motor_pos),
                                           ("with", lambda: m.__exit__(None, None, None))]:
                            print(name, refusal(call))
                        print(repr(m))
                        sys.stdout.flush()
                        {code}
                    else:
                        print("child", wait_for_child(pid))
                        m.get_pos(0)
                        print("parent", m.motor_pos[0])
                """)
                lines = result.stdout.splitlines()
                for name in ("get_pos", "run", "disconnect", "field", "with"):
                    self.assertIn(f"{name} this Motor belongs to the parent process", result.stdout)
                self.assertIn(f"<kvtrn5.Motor '{self.sim.port}' of the parent process>", lines)
                self.assertIn("child 0", lines)
                self.assertIn("parent 3148", lines)
                # One store, the parent's, on its way out: the child sent nothing.
                self.assertEqual(lines.count("Save Position to EEPROM!"), 1, result.stdout)
                self.assertEqual(result.stderr, "")
                self.assertEqual(self.sim.commands[connected:][-3:], ["b10", "b10", "e00"])
                self.assertEqual(self.sim.violations, 0)

    def test_a_multiprocessing_child_started_by_fork_is_refused_and_ends(self):
        result = self.run_script("""
            import multiprocessing

            def use_inherited_motor(answers):
                answers.put(refusal(lambda: m.get_pos(0)))

            context = multiprocessing.get_context("fork")
            answers = context.Queue()
            child = context.Process(target=use_inherited_motor, args=(answers,))
            child.start()
            print("answer", answers.get(timeout=20))
            child.join(20)
            print("exit code", child.exitcode)
            m.get_pos(0)
            print("parent", m.motor_pos[0])
        """)
        lines = result.stdout.splitlines()
        self.assertIn("answer this Motor belongs to the parent process", result.stdout)
        self.assertIn("exit code 0", lines)
        self.assertIn("parent 3148", lines)
        self.assertEqual(self.sim.commands[-3:], ["b10", "b10", "e00"])

    def test_the_parent_keeps_its_port_while_a_child_lives_on(self):
        # The child lets go of its copies of the port at once; the parent's
        # lock holds until the parent closes, and then the port is free.
        result = self.run_script("""
            reader, writer = os.pipe()
            pid = os.fork()
            if pid == 0:
                os.close(writer)
                del m
                os.read(reader, 1)  # lives until the parent is done
                os._exit(0)
            os.close(reader)
            print("second while open:", refusal(lambda: kvtrn5.Motor(sys.argv[1], 3, settle_wait=0)))
            m.disconnect()
            with contextlib.redirect_stdout(io.StringIO()):
                again = kvtrn5.Motor(sys.argv[1], 3, ["TS-HLQ", "RBX-ONK", "TS-HLQ"], settle_wait=0)
            print("again", again.motor_pos[0])
            os.close(writer)
            print("child", wait_for_child(pid))
        """)
        self.assertIn("second while open: cannot open serial port", result.stdout)
        self.assertIn("in use by another program", result.stdout)
        self.assertIn("again 3148", result.stdout.splitlines())
        self.assertIn("child 0", result.stdout.splitlines())


if __name__ == "__main__":
    unittest.main()
