"""Runs tools/testplane/testplane.py as a child process and drives it from Python.

    with TestPlane.start(listen="unix:/tmp/plane.sock") as plane:
        plane.command("scenario", ...)
        plane.command("push", stream="gate", message={...})

Every command waits for its one reply line; a reply with "ok" false raises
PlaneError. Leaving the block closes the plane's standard input (which stops
it) and waits for it, killing it if it does not go within a few seconds.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "testplane.py")


class PlaneError(RuntimeError):
    pass


class TestPlane:
    __test__ = False  # not a pytest class

    def __init__(self, proc: subprocess.Popen, ready: dict):
        self.proc = proc
        self.ready = ready
        self.address = ready["address"]
        self._lock = threading.Lock()

    @classmethod
    def start(cls, listen: str = "tcp:127.0.0.1:0", extra_args=(), python: str | None = None,
              start_timeout_s: float = 60.0) -> "TestPlane":
        proc = subprocess.Popen(
            [python or sys.executable, SCRIPT, "--listen", listen, *extra_args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        line = _readline(proc, start_timeout_s)
        try:
            ready = json.loads(line) if line else {}
        except json.JSONDecodeError:
            ready = {}
        if not ready.get("ready"):
            _stop(proc)
            raise PlaneError(f"testplane did not start (first line {line!r})")
        return cls(proc, ready)

    @property
    def url(self) -> str:
        """The address in the form the SDK's transport_url takes."""
        a = self.address
        if a.startswith("unix:"):
            return a
        return "http://" + a

    def command(self, op: str, timeout_s: float = 60.0, **fields) -> dict:
        with self._lock:
            self.proc.stdin.write(json.dumps({"op": op, **fields}) + "\n")
            self.proc.stdin.flush()
            line = _readline(self.proc, timeout_s)
        if not line:
            raise PlaneError(f"testplane gave no reply to {op!r}")
        reply = json.loads(line)
        if not reply.get("ok"):
            raise PlaneError(f"{op}: {reply.get('error')}")
        return reply

    def close(self) -> None:
        _stop(self.proc)

    def __enter__(self) -> "TestPlane":
        return self

    def __exit__(self, *exc) -> None:
        self.close()


def _readline(proc: subprocess.Popen, timeout_s: float) -> str:
    # A reader thread, so that a plane that hangs cannot hang the caller.
    out: list[str] = []
    t = threading.Thread(target=lambda: out.append(proc.stdout.readline()), daemon=True)
    t.start()
    t.join(timeout_s)
    if t.is_alive():
        proc.kill()
        t.join(5)
        raise PlaneError(f"testplane did not answer within {timeout_s} s")
    return out[0] if out else ""


def _stop(proc: subprocess.Popen) -> None:
    try:
        if proc.stdin and not proc.stdin.closed:
            proc.stdin.close()
    except OSError:
        pass
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=10)
    if proc.stdout:
        proc.stdout.close()
