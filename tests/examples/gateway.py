"""A real vornique-server in a temporary directory on a port of the system's
choosing, for the tests of the Python lane and the certification run."""

import os
import shutil
import signal
import subprocess
import tempfile
import time

DEMO_PARAMETERS = "1;10;600649;42;5;N;;N;N;4;00;01$02$03$04;"


def pass_phrase_hex(bin_dir):
    """The phrase as the operator hands it over (vornique-setup lane-pass-phrase)."""
    out = subprocess.run([os.path.join(bin_dir, "vornique-setup"), "lane-pass-phrase"],
                         check=True, capture_output=True, text=True, timeout=30).stdout
    for line in out.splitlines():
        if line.startswith("hex:"):
            return line.split(":", 1)[1].strip()
    raise AssertionError("no hex line in: " + out)


class Gateway:
    def __init__(self, bin_dir, args=(), env=None, keep_on_failure=True):
        self.bin_dir = bin_dir
        self.dir = tempfile.mkdtemp(prefix="vq-gateway-")
        self.keep = keep_on_failure
        subprocess.run([os.path.join(bin_dir, "vornique-setup"), "-C", self.dir, "import", DEMO_PARAMETERS],
                       check=True, capture_output=True, timeout=30)
        environment = dict(os.environ)
        environment["VORNIQUE_INSTANCE_NAME"] = "vq-example-%d-%d" % (os.getpid(), time.monotonic_ns())
        environment.update(env or {})
        self.out = open(os.path.join(self.dir, "server.out"), "w+")
        self.err = open(os.path.join(self.dir, "server.err"), "w")
        self.process = subprocess.Popen([os.path.join(bin_dir, "vornique-server"), "-C", self.dir, "--port", "0",
                                         *args], stdout=self.out, stderr=self.err, env=environment)
        self.port = self._wait_for_port()

    def _wait_for_port(self):
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            self.out.seek(0)
            for line in self.out.read().splitlines():
                if line.startswith("Listening on port "):
                    return int(line.split()[-1])
            if self.process.poll() is not None:
                raise AssertionError("the server ended with %s; see %s" % (self.process.returncode, self.dir))
            time.sleep(0.05)
        raise AssertionError("the server did not listen within 60 s; see " + self.dir)

    def stop(self):
        """SIGTERM to our own server's pid; its exit status."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=120)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return self.process.returncode

    def close(self, passed):
        self.stop()
        self.out.close()
        self.err.close()
        if passed or not self.keep:
            shutil.rmtree(self.dir, ignore_errors=True)
        else:
            print("kept " + self.dir)
