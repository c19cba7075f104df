"""Ending one process of the simulated BMC by its pid."""

import signal
import subprocess


def end_process(proc, timeout=10.0, sig=signal.SIGTERM):
    """Signals one process by its pid, waits, kills it if it lingers."""
    if proc.poll() is None:
        try:
            proc.send_signal(sig)
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return proc.returncode
