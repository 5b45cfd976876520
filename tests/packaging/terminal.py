"""An interactive shell on a pseudo-terminal, for completions that only a line editor runs."""

import os
import pty
import select
import signal
import subprocess
import time


class Terminal:
    """Runs `argv` with a pseudo-terminal as its standard input, output and error."""

    def __init__(self, argv, env, columns=200, rows=50):
        controller, child = pty.openpty()
        os.set_blocking(controller, False)
        # The size matters to the line editors: a narrow one wraps lines, a short one pages lists.
        subprocess.run(["stty", "cols", str(columns), "rows", str(rows)], stdin=child, check=True)
        self.process = subprocess.Popen(argv, stdin=child, stdout=child, stderr=child, env=env,
                                        start_new_session=True, close_fds=True)
        os.close(child)
        self.fd = controller
        self.output = b""  # everything read and not yet consumed by read_until

    def send(self, text):
        os.write(self.fd, text.encode())

    def read_until(self, marker, timeout=20):
        """Reads until `marker` arrives; returns what came before it and consumes both."""
        marker = marker.encode()
        deadline = time.monotonic() + timeout
        while marker not in self.output:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no {marker!r} within {timeout} s; got {self.output!r}")
            if select.select([self.fd], [], [], left)[0]:
                try:
                    chunk = os.read(self.fd, 65536)
                except OSError:  # the shell has ended
                    chunk = b""
                if not chunk:
                    raise EOFError(f"the shell ended before {marker!r}; got {self.output!r}")
                self.output += chunk
        before, self.output = self.output.split(marker, 1)
        return before.decode(errors="replace")

    def close(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
        self.process.wait()
        os.close(self.fd)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
