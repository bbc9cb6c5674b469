#!/usr/bin/env python3
"""The unattended station: the desktop program (quarrow-bench-desktop, the main window on the
offscreen platform) set up once, then left alone with real modal boxes that nobody closes, while
a phone comes and goes. With the simulated radio (quarrow-sim-radio) on a pseudo-terminal:

  storm       N x (connect, "id;", expect "ID017;", close): boxes on screen (at most one
              "Disconnected"), resident memory before and after, a new client answered within
              a second afterwards
  monitoring  MB echoed through the program in pieces, every byte back in order, while
              "Data from Client" and "Data from K3" take all of it; resident memory growth
  dead client a client in a network namespace of its own whose link goes down: it vanishes
              without FIN or RST. A new client must be served within 60 s, by the desktop program
              and by quarrow-serverd; once with the radio silent (keep-alive notices) and once
              with the radio talking (the unacknowledged data time out)

Every case reports the boxes on screen, resident memory before and after, and whether the relay
still answers. The dead-client cases need root and `ip netns`; the namespace and its links are
removed whatever happens (and by soak-desktop.sh should this script be killed).
"""

import argparse
import datetime
import json
import os
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

MB = 1000 * 1000
STORM_GROWTH_LIMIT = 30 * MB
MONITORING_GROWTH_LIMIT = 80 * MB
DEAD_CLIENT_LIMIT_S = 60
# Waited for beyond the limit, so that a slow release is measured rather than only failed.
DEAD_CLIENT_WATCH_S = 75
SERVED_WITHIN_S = 1.0
# Whether the relay still answers at all, and how long it takes.
STILL_ANSWERS_WITHIN_S = 10.0
DISCONNECTED = "Disconnected: iPhone Client has closed TCP connection."


def served(host, port, timeout):
    # The leading ";" ends whatever half command an echo of binary data left in the radio.
    return harness.served(host, port, timeout, command=b";id;")


def ip(*args, namespace=None, check=True):
    prefix = ["ip", "netns", "exec", namespace] if namespace else []
    result = subprocess.run([*prefix, "ip", *args], capture_output=True, text=True, timeout=10)
    if check and result.returncode != 0:
        raise RuntimeError(f"ip {' '.join(args)}: {result.stderr.strip()}")
    return result


class DeadEnd:
    """A network namespace joined to this one by a veth pair: a client inside it can be cut off
    for real by setting its end of the pair down."""

    def __init__(self, tag):
        self.namespace = f"qsoak{tag}"
        self.outer = f"qsk{tag}a"
        self.inner = f"qsk{tag}b"
        net = f"10.213.{tag % 250 + 1}"
        self.server_ip = f"{net}.1"
        self.client_ip = f"{net}.2"
        self.ready = False
        self._remove_stale()
        if ip("-4", "route", "show", f"{net}.0/30", check=False).stdout.strip():
            raise RuntimeError(f"{net}.0/30 is in use on this machine")
        try:
            ip("netns", "add", self.namespace)
            ip("link", "add", self.outer, "type", "veth", "peer", "name", self.inner)
            ip("link", "set", self.inner, "netns", self.namespace)
            ip("addr", "add", f"{self.server_ip}/30", "dev", self.outer)
            ip("link", "set", self.outer, "up")
            ip("addr", "add", f"{self.client_ip}/30", "dev", self.inner, namespace=self.namespace)
            ip("link", "set", "lo", "up", namespace=self.namespace)
            self.link(True)
        except Exception:
            self.remove()
            raise
        harness.on_exit(self.remove)
        self.ready = True

    @staticmethod
    def _remove_stale():
        # Namespaces left by an earlier run that was killed outright.
        listing = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True, timeout=10).stdout
        for row in listing.splitlines():
            name = row.split()[0] if row.split() else ""
            if name.startswith("qsoak") and name[5:].isdigit() and not os.path.exists(f"/proc/{name[5:]}"):
                subprocess.run(["ip", "netns", "del", name], capture_output=True, timeout=10)
                subprocess.run(["ip", "link", "del", f"qsk{name[5:]}a"], capture_output=True, timeout=10)

    def link(self, up):
        ip("link", "set", self.inner, "up" if up else "down", namespace=self.namespace)
        if up:
            # The pair carries traffic once both ends report the carrier.
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline:
                state = ip("-o", "link", "show", self.outer, check=False).stdout
                if "LOWER_UP" in state and ",UP" in state:
                    return
                time.sleep(0.05)

    def remove(self):
        # Deleting the namespace takes its end of the pair, and the pair with it.
        subprocess.run(["ip", "netns", "del", self.namespace], capture_output=True, timeout=10)
        subprocess.run(["ip", "link", "del", self.outer], capture_output=True, timeout=10)
        self.ready = False


class Memory:
    """Samples a process's resident memory twice a second; the most seen since reset()."""

    def __init__(self, child):
        self.child = child
        self.peak = 0
        self._stop = threading.Event()
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while not self._stop.is_set() and self.child.alive():
            try:
                self.peak = max(self.peak, harness.memory_kib(self.child.pid)[0])
            except OSError:
                return
            self._stop.wait(0.5)

    def now(self):
        return harness.memory_kib(self.child.pid)[0] if self.child.alive() else 0

    def reset(self):
        self.peak = self.now()

    def stop(self):
        self._stop.set()


class DesktopSoak:
    def __init__(self, args):
        self.args = args
        self.build = args.build
        self.cases = []
        self.dead_end = None
        self.dead_end_error = None
        if not args.no_dead_client:
            try:
                self.dead_end = DeadEnd(args.tag)
            except Exception as error:  # the other cases still run
                self.dead_end_error = f"{type(error).__name__}: {error}"
        self.host = self.dead_end.server_ip if self.dead_end else "127.0.0.1"
        self.tool = harness.SimTool(self.build)
        self.port = harness.free_port()
        self.program = harness.start_desktop(self.build, self.tool.path, self.port, listen=self.host,
                                             modal_boxes=True)
        self.boxes = harness.BoxWatch(self.program)
        self.memory = Memory(self.program)
        # Settled: the window drawn, the first report made.
        self.boxes.fresh()
        time.sleep(0.5)
        self.rss_start = self.memory.now()

    def client(self, steps, on_sync=None, timeout=120):
        return harness.BenchClient(self.build, self.port, ["--host", self.host, *steps], on_sync=on_sync,
                                   timeout=timeout)

    def case(self, name, function, program=None):
        program = program or self.program
        record = harness.run_case(name, function, digits=1)
        record["alive"] = record.get("alive", program.alive())
        if record["ok"] is not None:  # None: skipped
            record["ok"] = record["ok"] and record["alive"]
        self.cases.append(record)
        print(f"  {verdict(record)} in {record['seconds']} s", file=sys.stderr, flush=True)
        return record

    def box_summary(self):
        report = self.boxes.fresh() if self.program.alive() else self.boxes.poll()
        return {"boxes_open": report and report["widgets"], "boxes_waiting": report and report["waiting"],
                "boxes_shown": report and report["shown"]}

    # --- cases -------------------------------------------------------------------------------

    def storm(self):
        self.tool.command("echo off")
        rss_before = self.memory.now()
        self.memory.reset()
        client = self.client([f"cycles:{self.args.cycles}"], timeout=900)
        cycles = client.step("cycles") or {}
        answered = served(self.host, self.port, SERVED_WITHIN_S)
        rss_after = self.memory.now()
        boxes = self.box_summary()
        disconnected_at_once = self.boxes.most_at_once.get(DISCONNECTED, 0)
        growth = (rss_after - rss_before) * 1024
        return {
            "ok": client.exit_code == 0 and disconnected_at_once <= 1 and growth < STORM_GROWTH_LIMIT
            and answered is not None,
            "cycles": cycles.get("n"), "failures": cycles.get("failures"), "wrong_replies": cycles.get("wrong_replies"),
            "cycle_median_us": cycles.get("median_us"), "cycle_max_us": cycles.get("max_us"),
            "most_disconnected_boxes_at_once": disconnected_at_once, "most_boxes_at_once": self.boxes.most_widgets,
            **boxes,
            "rss_kib_before": rss_before, "rss_kib_after": rss_after, "rss_kib_peak": self.memory.peak,
            "growth_mb": round(growth / MB, 1),
            "new_client_answered_s": None if answered is None else round(answered, 3),
        }

    def monitoring(self):
        self.tool.command("echo on")
        rss_before = self.memory.now()
        self.memory.reset()
        total = self.args.monitor_mb * MB
        piece = 4 * MB
        steps = ["connect"] + [f"bulk:{min(piece, total - done)}" for done in range(0, total, piece)] + ["close"]
        client = self.client(steps, timeout=900)
        self.tool.command("echo off")
        bulks = [r for r in client.results if r["step"] == "bulk"]
        answered = served(self.host, self.port, STILL_ANSWERS_WITHIN_S)
        rss_after = self.memory.now()
        growth = (rss_after - rss_before) * 1024
        peak_growth = (self.memory.peak - rss_before) * 1024
        echoed = sum(b["received"] for b in bulks)
        seconds = sum(b["seconds"] for b in bulks)
        errors = {k: sum(b.get(k, 0) for b in bulks) for k in ("lost", "duplicated", "reordered", "corrupted")}
        return {
            "ok": client.exit_code == 0 and echoed == total and not any(errors.values())
            and max(growth, peak_growth) < MONITORING_GROWTH_LIMIT and answered is not None,
            "bytes": total, "echoed": echoed, **errors,
            "mib_per_s": round(echoed / max(seconds, 1e-9) / (1024 * 1024), 2),
            **self.box_summary(),
            "rss_kib_before": rss_before, "rss_kib_after": rss_after, "rss_kib_peak": self.memory.peak,
            "growth_mb": round(growth / MB, 1), "peak_growth_mb": round(peak_growth / MB, 1),
            "new_client_answered_s": None if answered is None else round(answered, 3),
        }

    def dead_client(self, program, port, talking, log=None):
        """A client in the namespace is served, then its link goes down; how long until a new
        client (from this side) is served."""
        if not self.dead_end:
            return {"ok": None, "skipped": self.dead_end_error or "not asked for"}
        self.tool.command("echo off")
        self.dead_end.link(True)
        rss_before = harness.memory_kib(program.pid)[0]
        gone = harness.Child("dead client", [
            "ip", "netns", "exec", self.dead_end.namespace, os.path.join(self.build, "bench/quarrow-bench-client"),
            "--host", self.host, "--port", str(port),
            "connect", "command:id;:ID017;:3000", "sync:cut", "idle:600000"], stdin=True)
        try:
            first = [json.loads(gone.next_line(10)) for _ in range(3)]
            if not all(r.get("ok", True) for r in first) or first[-1]["step"] != "sync":
                return {"ok": False, "error": f"the client in the namespace was not served: {first}"}
            self.dead_end.link(False)
            cut = time.monotonic()
            if talking:
                # A report every 100 ms that the vanished client never acknowledges.
                self.tool.command("chatty 100")
            gone.write("go\n")
            waited = None
            refused = 0
            while time.monotonic() - cut < DEAD_CLIENT_WATCH_S and program.alive():
                if served(self.host, port, SERVED_WITHIN_S) is not None:
                    waited = time.monotonic() - cut
                    break
                refused += 1
        finally:
            if talking:
                self.tool.command("chatty off")
            gone.stop()
            self.dead_end.link(True)
        record = {
            "ok": waited is not None and waited <= DEAD_CLIENT_LIMIT_S and program.alive(),
            "radio": "talking (a report every 100 ms)" if talking else "silent",
            "new_client_served_after_s": None if waited is None else round(waited, 1),
            "tries_in_vain": refused,
            "rss_kib_before": rss_before,
            "rss_kib_after": harness.memory_kib(program.pid)[0] if program.alive() else 0,
            "alive": program.alive(),
        }
        if program is self.program:
            record.update(self.box_summary())
        if log is not None:
            record["log"] = log()
        return record

    def dead_client_service(self):
        """The same against quarrow-serverd, on a radio of its own."""
        if not self.dead_end:
            self.cases.append({"case": "dead client, quarrow-serverd", "ok": None, "seconds": 0, "alive": False,
                               "skipped": self.dead_end_error or "not asked for"})
            return
        tool = harness.SimTool(self.build)
        port = harness.free_port()
        saved_tool, self.tool = self.tool, tool
        service = None
        try:
            service = harness.start_serverd(self.build, tool.path, port, listen=self.host)

            def log():
                lines = []
                while not service.err_lines.empty():
                    line = service.err_lines.get_nowait()
                    if line is not None:
                        lines.append(line)
                return lines[-8:]

            for talking in (False, True):
                log()
                self.case(f"dead client, quarrow-serverd, radio {'talking' if talking else 'silent'}",
                          lambda: self.dead_client(service, port, talking, log), program=service)
            exit_code = service.terminate()
            self.cases[-1]["service_exit_on_sigterm"] = exit_code
        except Exception as error:
            self.cases.append({"case": "dead client, quarrow-serverd", "ok": False, "seconds": 0, "alive": False,
                               "error": f"{type(error).__name__}: {error}"})
        finally:
            self.tool = saved_tool
            if service:
                service.stop()
            tool.terminate()

    def run(self):
        self.case("storm", self.storm)
        self.case("monitoring", self.monitoring)
        for talking in (False, True):
            self.case(f"dead client, desktop, radio {'talking' if talking else 'silent'}",
                      lambda: self.dead_client(self.program, self.port, talking))
        self.dead_client_service()
        answered = served(self.host, self.port, STILL_ANSWERS_WITHIN_S)
        self.final = {
            "answers": answered is not None,
            "answered_s": None if answered is None else round(answered, 3),
            **(self.box_summary() if self.program.alive() else {}),
            "most_boxes_at_once": self.boxes.most_widgets,
            "rss_kib_end": self.memory.now(),
            "alive": self.program.alive(),
        }
        self.memory.stop()
        self.exit_code = self.program.terminate(timeout=10)
        self.tool.terminate()

    def close(self):
        if self.dead_end:
            self.dead_end.remove()


def verdict(case):
    return "skipped" if case["ok"] is None else "ok" if case["ok"] else "FAILED"


def kib_mb(kib):
    return f"{kib * 1024 / MB:.1f}"


def render(soak):
    lines = [f"Soak of the desktop program with nobody at the screen, "
             f"{datetime.datetime.now().isoformat(timespec='seconds')}", ""]
    lines.append(f"{'case':<44}{'result':>8}{'seconds':>9}{'RSS before':>12}{'RSS after':>11}{'boxes':>7}  details")
    for c in soak.cases:
        details = {k: v for k, v in c.items() if k not in ("case", "ok", "seconds", "rss_kib_before", "rss_kib_after",
                                                          "alive", "boxes_open", "boxes_shown", "log")}
        boxes = "-" if c.get("boxes_open") is None else str(c["boxes_open"])
        lines.append(f"{c['case']:<44}{verdict(c):>8}{c['seconds']:>9}"
                     f"{kib_mb(c.get('rss_kib_before', 0)):>10}MB{kib_mb(c.get('rss_kib_after', 0)):>9}MB{boxes:>7}  "
                     f"{json.dumps(details, separators=(',', ':'))[:400]}")
    lines.append("")
    final = soak.final
    lines.append(f"desktop program: resident memory {kib_mb(soak.rss_start)} MB at the start, "
                 f"{kib_mb(final['rss_kib_end'])} MB at the end; most boxes on screen at once {final['most_boxes_at_once']}; "
                 f"still answers: {'yes, in ' + str(final['answered_s']) + ' s' if final['answers'] else 'NO'}; "
                 f"exit code on SIGTERM {soak.exit_code}")
    lines.append(f"boxes open at the end: {final.get('boxes_shown')}")
    if soak.dead_end is None:
        lines.append(f"dead-client cases not run: {soak.dead_end_error or 'not asked for'}")
    crashed = not final["alive"] or soak.exit_code not in (0,)
    passed = sum(1 for c in soak.cases if c["ok"])
    failed = sum(1 for c in soak.cases if c["ok"] is False)
    skipped = len(soak.cases) - passed - failed
    lines.append(f"soak: {passed} passed, {failed} failed, {skipped} skipped; crashed {'yes' if crashed else 'no'}")
    return "\n".join(lines), failed == 0 and not crashed and final["answers"]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(harness.ROOT, "build"))
    parser.add_argument("--cycles", type=int, default=3000)
    parser.add_argument("--monitor-mb", type=int, default=40, help="MB echoed in the monitoring case")
    parser.add_argument("--no-dead-client", action="store_true", help="skip the cases that need a network namespace")
    parser.add_argument("--tag", type=int, default=os.getpid(),
                        help="number in the names of the namespace (qsoakN) and links (qskNa, qskNb)")
    parser.add_argument("--results", default=os.path.join(harness.ROOT, "bench/results"))
    args = parser.parse_args()

    started = time.monotonic()
    soak = None
    try:
        soak = DesktopSoak(args)
        soak.run()
    except Exception as error:
        print(f"soak could not run: {type(error).__name__}: {error}", file=sys.stderr)
        return 1
    finally:
        harness.stop_all()
        if soak:
            soak.close()
    text, passed = render(soak)
    text += f"\nwhole run: {time.monotonic() - started:.0f} s"
    print(text)
    harness.write_results(
        args.results, "soak-desktop", text,
        {"cases": soak.cases, "rss_kib_start": soak.rss_start, "final": soak.final, "exit_code": soak.exit_code,
         "program_log": soak.boxes.log[-30:]})
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
