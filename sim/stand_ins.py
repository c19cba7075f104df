"""One stand-in service of the simulated BMC: a template of sim/services/
run by sim/service.py as a process of its own, its call log and knobs."""

import json
import os
import subprocess
from pathlib import Path

from sim.errors import BmcError
from sim.process import end_process, end_with_launcher, program, program_env


class Service:
    """One simulated BMC service: its process, call log and knobs."""

    def __init__(self, name, template, rundir, parameters, knobs):
        self.name = name
        self.template = Path(template)
        self.calls_path = rundir / f"{name}.calls.jsonl"
        self.knobs_path = rundir / f"{name}.knobs.json"
        self.ready_path = rundir / f"{name}.ready"
        self.stdout_path = rundir / f"{name}.stdout"
        self.stderr_path = rundir / f"{name}.stderr"
        self.parameters = parameters
        self.proc = None
        self.set_knobs(knobs)

    def start(self, env):
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(
                program("service",
                        "--template", self.template,
                        "--calls", self.calls_path,
                        "--knobs", self.knobs_path,
                        "--ready", self.ready_path,
                        "--parameters", json.dumps(self.parameters)),
                stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=program_env(env),
                start_new_session=True, preexec_fn=end_with_launcher,
            )

    def ready(self):
        if self.ready_path.exists():
            return True
        if self.proc.poll() is not None:
            raise BmcError(
                f"service {self.name} exited with {self.proc.returncode}:\n"
                + self.stderr_path.read_text(errors="replace")
            )
        return False

    def set_knobs(self, knobs):
        """Replaces the fault knobs; the running service sees them at once."""
        tmp = self.knobs_path.with_suffix(".tmp")
        tmp.write_text(json.dumps(knobs or {}))
        os.replace(tmp, self.knobs_path)

    def calls(self, member=None, interface=None):
        """Every call received so far, in order, optionally filtered."""
        try:
            lines = self.calls_path.read_text().splitlines()
        except FileNotFoundError:
            return []
        calls = [json.loads(line) for line in lines if line]
        return [
            c for c in calls
            if (member is None or c["member"] == member)
            and (interface is None or c["interface"] == interface)
        ]

    def clear_calls(self):
        with open(self.calls_path, "w", encoding="utf-8"):
            pass

    def stop(self):
        if self.proc is not None:
            end_process(self.proc)

