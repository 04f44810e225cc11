"""The command bridge driven by the benchmarks: one process, one JSON request a line."""
import json, subprocess, sys, time

from tree_lib import status_kib


class Bridge:
    """A bridge process of its own. `call` gives a command's answer, and ends the benchmark with
    the error when the command fails; `request` gives the whole answer line."""

    def __init__(self, path):
        self.p = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def request(self, cmd, args=None):
        """{"ok": answer}, {"err": text} or {"unhandled": name}."""
        self.p.stdin.write(json.dumps({"cmd": cmd, "args": args or {}}) + "\n")
        self.p.stdin.flush()
        return json.loads(self.p.stdout.readline())

    def call(self, cmd, args=None):
        answer = self.request(cmd, args)
        if "ok" not in answer:
            sys.exit(f"{cmd} failed: {answer}")
        return answer["ok"]

    def kib(self, field):
        """A size of the process in KiB: "VmRSS" now, "VmHWM" its peak so far."""
        return status_kib(self.p.pid, field)

    def close(self):
        self.p.stdin.close()
        self.p.wait()


def quarantine(bridge, rule_id):
    """plan_rule then quarantine_plan of one rule in a fresh bridge: the confirmation's answer."""
    b = Bridge(bridge)
    planned = b.call("plan_rule", {"ruleId": rule_id})
    answer = b.call("quarantine_plan", {"operationId": planned["operation_id"]})
    b.close()
    return answer


def timed(fn):
    """(seconds, result) of one call."""
    start = time.monotonic()
    out = fn()
    return time.monotonic() - start, out
