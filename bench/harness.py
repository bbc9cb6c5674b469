"""Process handling shared by the bench and the soak: the simulated radio tool, the relays under
test and the bench client. Everything started here is ended here, by its own process id; a child
also gets SIGTERM from the kernel if this process dies first."""

import atexit
import ctypes
import datetime
import json
import os
import queue
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_children = []


def _die_with_parent():
    # PR_SET_PDEATHSIG: the child ends when this script ends, however it ends.
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGTERM, 0, 0, 0)


_cleanups = []


def stop_all():
    for child in list(_children):
        child.stop()


def on_exit(function):
    """Runs FUNCTION when the script ends, normally or by a signal (after every child ended)."""
    _cleanups.append(function)


def _clean_up():
    stop_all()
    while _cleanups:
        try:
            _cleanups.pop()()
        except Exception as error:  # the other cleanups still run
            print(f"cleanup failed: {error}", file=sys.stderr)


def _on_signal(signum, _frame):
    # Leave at once: an exception raised here could be swallowed by a cleanup in the code it
    # interrupts, and the run would go on starting processes.
    _clean_up()
    sys.stdout.flush()
    os._exit(128 + signum)


atexit.register(_clean_up)
signal.signal(signal.SIGTERM, _on_signal)
signal.signal(signal.SIGINT, _on_signal)
signal.signal(signal.SIGHUP, _on_signal)
# This script too ends (cleaning up) when whatever started it ends, even by SIGKILL.
_die_with_parent()


class Child:
    """A started program; lines of its stdout (and optionally stderr) go to queues."""

    def __init__(self, name, argv, env=None, stdin=True, stderr_lines=False):
        self.name = name
        self.argv = argv
        self.lines = queue.Queue()
        self.err_lines = queue.Queue()
        self.stderr_log = []
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.proc = subprocess.Popen(
            argv,
            stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=full_env,
            preexec_fn=_die_with_parent,
            text=True,
            errors="replace",
            bufsize=1,
        )
        _children.append(self)
        threading.Thread(target=self._pump, args=(self.proc.stdout, self.lines, None), daemon=True).start()
        threading.Thread(
            target=self._pump,
            args=(self.proc.stderr, self.err_lines if stderr_lines else None, self.stderr_log),
            daemon=True,
        ).start()

    @staticmethod
    def _pump(stream, lines, log):
        for line in stream:
            line = line.rstrip("\n")
            if lines is not None:
                lines.put(line)
            if log is not None:
                log.append(line)
                del log[:-200]  # the last lines are enough to explain a failure
        if lines is not None:
            lines.put(None)

    @property
    def pid(self):
        return self.proc.pid

    def alive(self):
        return self.proc.poll() is None

    def write(self, text):
        self.proc.stdin.write(text)
        self.proc.stdin.flush()

    def next_line(self, timeout, source=None):
        """The next line, None at end of output, or TimeoutError."""
        try:
            return (source or self.lines).get(timeout=max(0.0, timeout))
        except queue.Empty:
            raise TimeoutError(f"{self.name}: no output within {timeout:.1f} s")

    def wait_for(self, predicate, timeout, source=None):
        deadline = time.monotonic() + timeout
        while True:
            line = self.next_line(deadline - time.monotonic(), source)
            if line is None:
                raise RuntimeError(f"{self.name} ended (exit {self.proc.wait()}): " + " | ".join(self.stderr_log[-5:]))
            if predicate(line):
                return line

    def terminate(self, timeout=5.0):
        """SIGTERM, then the exit code; SIGKILL (and None) if it does not end in time."""
        if self.alive():
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None
        finally:
            self.stop()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pass
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                if stream:
                    stream.close()
            except OSError:
                pass
        if self in _children:
            _children.remove(self)


class SimTool(Child):
    """quarrow-sim-radio, driven through its standard input."""

    def __init__(self, build, *options):
        super().__init__("sim", [os.path.join(build, "tools/sim-radio/quarrow-sim-radio"), *options])
        self.path = self.next_line(5)
        if not self.path or not self.path.startswith("/"):
            raise RuntimeError(f"sim tool printed no device path: {self.path!r}")
        self.events = []

    def command(self, text, timeout=10.0):
        self.write(text + "\n")
        answer = self.wait_for(lambda l: l == "ok " + text or l.startswith("error") or l.startswith("ok stats"), timeout)
        if answer.startswith("error"):
            raise RuntimeError(f"sim: {answer}")
        return answer

    def fill(self, total, chunk, gap_us, timeout=120.0):
        self.write(f"fill {total} {chunk} {gap_us}\n")
        self.wait_for(lambda l: l == f"ok fill {total}", timeout)

    def stats(self):
        answer = self.command("stats")
        fields = dict(kv.split("=") for kv in answer.split()[2:])
        return int(fields["received"]), fields["fnv"]


def start_serverd(build, device, port, listen="127.0.0.1", timeout=20.0):
    """quarrow-serverd on DEVICE, returned once it listens and has verified the radio. It listens
    before it tries the radio, so "Listening on" alone does not mean the radio answered."""
    child = Child(
        "quarrow-serverd",
        [os.path.join(build, "src/quarrow-serverd"), "--port", device, "--tcp-port", str(port), "--listen", listen],
        stdin=False,
        stderr_lines=True,
    )
    child.wait_for(lambda l: l.startswith("Radio:") and l.endswith("K3 Connected"), timeout, source=child.err_lines)
    return child


def start_desktop(build, device, port, listen="127.0.0.1", modal_boxes=False, page="setup", timeout=20.0):
    """quarrow-bench-desktop on the offscreen platform, returned once it has opened the port and
    started the server. With modal_boxes the boxes after that are real and nobody closes them;
    it then reports them on standard error (see box_reports). page "monitor" puts the Monitor
    page, and with it the two monitor boxes, on top."""
    options = ["--modal-boxes", "--report-boxes"] if modal_boxes else []
    options += ["--page", page]
    child = Child(
        "quarrow-bench-desktop",
        [os.path.join(build, "bench/quarrow-bench-desktop"), "--port", device, "--tcp-port", str(port),
         "--listen", listen, *options],
        env={"QT_QPA_PLATFORM": "offscreen"},
        stdin=False,
        stderr_lines=modal_boxes,
    )
    child.wait_for(lambda l: l == "ready", timeout)
    return child


class BoxWatch:
    """Follows quarrow-bench-desktop's "boxes {...}" lines: the latest report, the most boxes seen,
    and for every box ever on screen the most copies of it open at once."""

    def __init__(self, child):
        self.child = child
        self.latest = None
        self.most_open = 0
        self.most_widgets = 0
        self.most_at_once = {}
        self.log = []

    def poll(self):
        while True:
            try:
                line = self.child.err_lines.get_nowait()
            except queue.Empty:
                return self.latest
            if line is None:
                return self.latest
            if not line.startswith("boxes "):
                self.log.append(line)
                del self.log[:-50]
                continue
            report = json.loads(line[len("boxes "):])
            self.latest = report
            self.most_open = max(self.most_open, report["open"])
            self.most_widgets = max(self.most_widgets, report["widgets"], report["peak"])
            for box in report["shown"]:
                self.most_at_once[box] = max(self.most_at_once.get(box, 0), report["shown"].count(box))

    def fresh(self, timeout=3.0):
        """A report made after this call (the reporter writes at least once a second)."""
        self.poll()
        before = self.latest
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            time.sleep(0.1)
            if self.poll() is not before:
                return self.latest
        raise TimeoutError(f"{self.child.name}: no box report within {timeout:.0f} s")


def run_case(name, function, digits=2):
    """Runs one soak case and returns its record: FUNCTION returns the record's fields. A timeout
    counts as a hang; any other exception is reported, and the soak goes on with the next case."""
    print(f"{name} ...", file=sys.stderr, flush=True)
    started = time.monotonic()
    record = {"case": name, "ok": False, "hang": False}
    try:
        record.update(function())
    except TimeoutError as error:
        record.update(hang=True, error=str(error))
    except Exception as error:  # report and go on with the next case
        record["error"] = f"{type(error).__name__}: {error}"
    record["seconds"] = round(time.monotonic() - started, digits)
    return record


def served(host, port, timeout=1.0, command=b"id;", reply=b"ID017;"):
    """Connects (again while refused: a one-client server listens again only once it has
    finished with the last client), sends COMMAND and waits for REPLY among what comes back.
    Returns the seconds from the first try to the reply, or None when that took longer than
    TIMEOUT or the connection was closed or failed otherwise."""
    started = time.monotonic()

    def left():
        return timeout - (time.monotonic() - started)

    while True:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.settimeout(max(0.001, left()))
            s.connect((host, port))
            break
        except ConnectionRefusedError:
            s.close()
            if left() <= 0:
                return None
            time.sleep(0.005)
        except OSError:
            s.close()
            return None
    with s:
        try:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            s.sendall(command)
            got = b""
            while reply not in got:
                if left() <= 0:
                    return None
                s.settimeout(left())
                chunk = s.recv(4096)
                if not chunk:
                    return None
                got += chunk
        except OSError:
            return None
    return time.monotonic() - started


class CpuWakeLatency:
    """Holds /dev/cpu_dma_latency at 0 while open: the kernel then keeps idle CPUs in their
    shallowest state, so a relay's wake-up does not wait on the CPU. Released on close (or when
    this process ends). Needs root; without it the bench runs all the same and says so."""

    PATH = "/dev/cpu_dma_latency"

    def __init__(self, wanted=True):
        self.fd = None
        self.state = "not requested"
        if not wanted:
            return
        try:
            self.fd = os.open(self.PATH, os.O_RDWR | os.O_CLOEXEC)
            os.write(self.fd, struct.pack("i", 0))
            held = struct.unpack("i", os.pread(self.fd, 4, 0))[0]
            self.state = f"held at {held} us" if held == 0 else f"asked for 0 us, the kernel holds {held} us"
        except OSError as error:
            self.close()
            self.state = f"not held ({error.strerror}: {self.PATH})"

    @property
    def held(self):
        return self.fd is not None

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


def machine_note():
    """What makes figures differ between moments and machines: CPUs, load, the idle driver."""
    try:
        with open("/sys/devices/system/cpu/cpuidle/current_driver") as f:
            idle = f.read().strip()
    except OSError:
        idle = "none"
    load = " ".join(f"{x:.2f}" for x in os.getloadavg())
    return f"{os.cpu_count()} CPUs, load average {load}, cpuidle driver {idle}"


class BenchClient(Child):
    """quarrow-bench-client running a list of steps; sync steps call on_sync(name)."""

    def __init__(self, build, port, steps, on_sync=None, timeout=300.0):
        super().__init__("client", [os.path.join(build, "bench/quarrow-bench-client"), "--port", str(port), *steps])
        self.results = []
        deadline = time.monotonic() + timeout
        while True:
            line = self.next_line(deadline - time.monotonic())
            if line is None:
                break
            record = json.loads(line)
            if record["step"] == "sync":
                if on_sync:
                    on_sync(record["name"])
                self.write("go\n")
                continue
            self.results.append(record)
        self.exit_code = self.proc.wait(timeout=10)
        self.stop()

    def step(self, name, index=0):
        found = [r for r in self.results if r["step"] == name]
        return found[index] if index < len(found) else None


def processes_with_environment(text):
    """Process ids whose environment holds TEXT (a bus address, unique to one run, finds what
    that bus started, even after they left its process tree)."""
    needle = text.encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if needle in f.read():
                    found.append(int(entry))
        except OSError:
            pass
    return found


def end_processes(pids, timeout=10.0):
    """Waits for processes this script started indirectly to end, then kills what is left, each
    by its own id."""
    deadline = time.monotonic() + timeout
    while pids and time.monotonic() < deadline:
        pids = [p for p in pids if os.path.exists(f"/proc/{p}") and not _zombie(p)]
        time.sleep(0.1)
    for p in pids:
        try:
            os.kill(p, signal.SIGKILL)
        except OSError:
            pass


def _zombie(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    """True when something listens on 127.0.0.1:port or all interfaces (read from /proc, so
    that checking does not take a one-connection relay's only connection)."""
    wanted = f":{port:04X}"
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for row in f:
                    fields = row.split()
                    if fields[1].endswith(wanted) and fields[3] == "0A":
                        return True
        except OSError:
            pass
    return False


def wait_listening(port, child, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if listening(port):
            return
        if not child.alive():
            raise RuntimeError(f"{child.name} ended (exit {child.proc.poll()}): " + " | ".join(child.stderr_log[-5:]))
        time.sleep(0.02)
    raise TimeoutError(f"{child.name} does not listen on {port}")


def memory_kib(pid):
    """VmRSS and VmHWM of a process, in KiB."""
    values = {}
    with open(f"/proc/{pid}/status") as f:
        for row in f:
            key, _, rest = row.partition(":")
            if key in ("VmRSS", "VmHWM"):
                values[key] = int(rest.split()[0])
    return values.get("VmRSS", 0), values.get("VmHWM", 0)


def cpu_seconds(pid):
    """CPU time of a process, all its threads, user and system: from the scheduler's
    nanosecond count where there is one, from the clock-tick counters otherwise."""
    if os.path.exists(f"/proc/{pid}/schedstat"):
        total = 0
        for task in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                    total += int(f.read().split()[0])
            except OSError:
                pass  # a thread that has just ended
        return total / 1e9
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks


def scratch_dir():
    path = tempfile.mkdtemp(prefix="quarrow-bench-")
    on_exit(lambda: subprocess.run(["rm", "-rf", path], check=False))
    return path


def write_results(folder, name, text, data):
    """Writes a run's text and JSON as folder/NAME-STAMP.txt and .json; returns the text's path."""
    os.makedirs(folder, exist_ok=True)
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    base = os.path.join(folder, f"{name}-{stamp}")
    with open(base + ".txt", "w") as f:
        f.write(text + "\n")
    with open(base + ".json", "w") as f:
        json.dump(data, f, indent=1)
    return base + ".txt"
