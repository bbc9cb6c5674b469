#!/usr/bin/env python3
"""Faults and load against the relay service quarrow-serverd, with the simulated radio (quarrow-sim-radio) as a
process of its own on a pseudo-terminal, all on loopback and bounded in time:

  cycles      N x (connect, "id;", expect "ID017;", disconnect)
  flood       16 MiB from the client as fast as it goes; the radio must receive every byte in order
  echo flood  16 MiB streamed through a radio that echoes; checked both ways
  all bytes   every byte value 0..255 and random garbage, through an echoing radio
  garbage     random garbage at a radio that answers commands; the relay still serves afterwards
  never reads a client that connects and never reads while the radio keeps talking: realistic
              (a report every millisecond) and heavy (64 MB as fast as the radio can send)
  silent      the radio stops answering; the client gets nothing and stays connected; it answers again
  silent at start  a radio that does not answer when the service starts: the service keeps
              listening, logs one line and not one per attempt, tries again with its back-off,
              serves once the radio answers, and ends with exit code 0 on SIGTERM
  unplug      the pseudo-terminal's other side closed and opened again (adapter pulled and put back)

Counts lost, duplicated and reordered bytes, crashes and hangs, and the program's resident
memory (VmRSS) before and after.
"""

import argparse
import datetime
import json
import os
import queue
import sys
import threading
import time

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

MIB = 1024 * 1024


class Soak:
    def __init__(self, args):
        self.args = args
        self.build = args.build
        self.tool = harness.SimTool(self.build)
        self.port = harness.free_port()
        self.program = harness.start_serverd(self.build, self.tool.path, self.port)
        self.cases = []
        self.peak_rss = 0
        self._sampling = True
        threading.Thread(target=self._sample_memory, daemon=True).start()

    def _sample_memory(self):
        while self._sampling and self.program.alive():
            try:
                self.peak_rss = max(self.peak_rss, harness.memory_kib(self.program.pid)[0])
            except OSError:
                return
            time.sleep(0.1)

    def drain_log(self):
        """The program's messages since the last call."""
        lines = []
        while True:
            try:
                line = self.program.err_lines.get_nowait()
            except queue.Empty:
                return lines
            if line is not None:
                lines.append(line)

    def rss(self):
        return harness.memory_kib(self.program.pid)[0]

    def client(self, steps, on_sync=None, timeout=120):
        return harness.BenchClient(self.build, self.port, steps, on_sync=on_sync, timeout=timeout)

    def case(self, name, function):
        rss_before = self.rss() if self.program.alive() else 0
        record = harness.run_case(name, function)
        record["alive"] = self.program.alive()
        record["rss_kib_before"] = rss_before
        record["rss_kib_after"] = self.rss() if record["alive"] else 0
        record["ok"] = record["ok"] and record["alive"]
        self.cases.append(record)
        print(f"  {'ok' if record['ok'] else 'FAILED'} in {record['seconds']} s", file=sys.stderr, flush=True)
        return record

    # --- cases -------------------------------------------------------------------------------

    def cycles(self):
        client = self.client([f"cycles:{self.args.cycles}"], timeout=900)
        result = client.step("cycles")
        return {"ok": client.exit_code == 0, **result}

    def flood(self):
        self.tool.command("silent on")
        self.tool.command("clear")
        size = 16 * MIB
        flood = {}

        def check(_name):
            # Wait until the radio has taken everything, then compare fingerprints.
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                received, fingerprint = self.tool.stats()
                if received >= size:
                    break
                time.sleep(0.2)
            flood["radio_received"] = received
            flood["radio_fnv"] = fingerprint

        client = self.client(["connect", f"flood:{size}", "sync:flooded", "close"], on_sync=check)
        self.tool.command("silent off")
        self.tool.command("clear")
        sent = client.step("flood")
        lost = max(0, size - flood.get("radio_received", 0))
        extra = max(0, flood.get("radio_received", 0) - size)
        same = sent is not None and flood.get("radio_fnv") == sent["fnv"]
        return {
            "ok": client.exit_code == 0 and same and lost == 0 and extra == 0,
            "bytes": size,
            "radio_received": flood.get("radio_received"),
            "lost": lost,
            "extra": extra,
            "in_order": same,
            "client_mib_per_s": sent and sent["mib_per_s"],
        }

    def echo_flood(self):
        self.tool.command("echo on")
        client = self.client(["connect", f"bulk:{16 * MIB}", "close"])
        self.tool.command("echo off")
        bulk = client.step("bulk") or {}
        return {"ok": client.exit_code == 0, **{k: bulk.get(k) for k in
                ("bytes", "received", "lost", "duplicated", "reordered", "corrupted", "mib_per_s")}}

    def all_bytes(self):
        self.tool.command("echo on")
        client = self.client(["connect", "exact:allbytes:1048576", "exact:random:4194304", "close"])
        self.tool.command("echo off")
        return {"ok": client.exit_code == 0, "steps": client.results}

    def garbage(self):
        # The radio answers "?;" to what it cannot parse; the relay passes that back. Afterwards a
        # ";" ends any half command the garbage left in the radio, and "id;" must work as ever.
        client = self.client(["connect", "spray:1048576", "drain:1500", "send:;", "drain:500",
                              "command:id;:ID017;:3000", "close"])
        return {"ok": client.exit_code == 0, "steps": [r for r in client.results if r["step"] in ("spray", "command")]}

    def never_reads(self, heavy):
        samples = []
        stop = threading.Event()

        def sample():
            while not stop.is_set():
                samples.append(self.rss())
                stop.wait(0.5)

        def talk(_name):
            if heavy:
                self.tool.write(f"fill {64 * 1000 * 1000} 4096 0\n")
            else:
                self.tool.command("chatty 1")
            threading.Thread(target=sample, daemon=True).start()

        seconds = self.args.idle_seconds
        self.drain_log()
        client = self.client(["connect", "sync:talk", f"idle:{seconds * 1000}", "close"], on_sync=talk,
                             timeout=seconds + 60)
        if heavy:
            # Whatever is still on its way is relayed to nobody; let it pass.
            self.tool.wait_for(lambda l: l == f"ok fill {64 * 1000 * 1000}", 120)
            time.sleep(1)
        else:
            self.tool.command("chatty off")
            time.sleep(0.5)
        stop.set()
        after = self.client(["connect", "drain:300", "command:id;:ID017;:3000", "close"])
        return {
            "ok": client.exit_code == 0 and after.exit_code == 0,
            "talk": "64 MB as fast as the radio sends" if heavy else "a 14-byte report every 1 ms",
            "idle_seconds": seconds,
            "rss_kib_peak_while_not_reading": max(samples) if samples else None,
            "serves_afterwards": after.exit_code == 0,
            "dropped_by_relay": any("Socket Error" in l for l in self.drain_log()),
        }

    def silent(self):
        def toggle(name):
            self.tool.command("silent " + ("on" if name == "mute" else "off"))

        client = self.client(["connect", "command:id;:ID017;:3000", "sync:mute", "command:id;::1500",
                              "command:fa;::500", "sync:unmute", "command:id;:ID017;:3000", "close"],
                             on_sync=toggle)
        return {"ok": client.exit_code == 0, "steps": [r for r in client.results if r["step"] == "command"]}

    def silent_at_start(self):
        tool = harness.SimTool(self.build)
        tool.command("silent on")
        port = harness.free_port()
        service = harness.Child(
            "quarrow-serverd (silent radio)",
            [os.path.join(self.build, "src/quarrow-serverd"), "--port", tool.path, "--tcp-port", str(port),
             "--listen", "127.0.0.1"],
            stdin=False,
            stderr_lines=True,
        )
        log = []

        def read_log(seconds, until=None):
            deadline = time.monotonic() + seconds
            while time.monotonic() < deadline:
                try:
                    line = service.next_line(deadline - time.monotonic(), service.err_lines)
                except TimeoutError:
                    return None
                if line is None:
                    return None
                log.append(line)
                del log[:-200]
                if until and until(line):
                    return line
            return None

        try:
            read_log(10, lambda l: l.startswith("Listening on"))
            # Attempts at about 0, 1, 3 and 7 s; a client meanwhile is taken and told nothing.
            read_log(self.args.silent_seconds / 2)
            nothing = harness.served("127.0.0.1", port, 1.0) is None
            read_log(self.args.silent_seconds / 2)
            still = service.alive() and harness.listening(port)
            radio_lines = [l for l in log if l.startswith("Radio:")]
            tool.command("silent off")
            answered = time.monotonic()
            # The longest pause between attempts is 30 s.
            verified = read_log(40, lambda l: l.startswith("Radio:") and l.endswith("K3 Connected"))
            verified_after = time.monotonic() - answered if verified else None
            serves = harness.served("127.0.0.1", port, 3.0) is not None
            exit_code = service.terminate()
        finally:
            service.stop()
            tool.terminate()
        return {
            "ok": still and nothing and len(radio_lines) == 1 and verified is not None and serves and exit_code == 0,
            "silent_seconds": self.args.silent_seconds,
            "alive_and_listening_while_silent": still,
            "client_told_nothing_while_silent": nothing,
            "radio_log_lines_while_silent": len(radio_lines),
            "verified_after_answering_s": None if verified_after is None else round(verified_after, 1),
            "serves_afterwards": serves,
            "exit_code_on_sigterm": exit_code,
            "log": log[-10:],
        }

    def port_is_open(self):
        device = os.path.realpath(self.tool.path)
        try:
            for fd in os.listdir(f"/proc/{self.program.pid}/fd"):
                try:
                    if os.readlink(f"/proc/{self.program.pid}/fd/{fd}") == device:
                        return True
                except OSError:
                    pass
        except OSError:
            pass
        return False

    def unplug(self):
        rounds = []
        for _ in range(self.args.unplugs):
            timing = {}

            def act(name):
                if name == "unplug":
                    self.tool.command("unplug")
                    deadline = time.monotonic() + 5
                    while self.port_is_open() and time.monotonic() < deadline:
                        time.sleep(0.02)
                    timing["closed"] = not self.port_is_open()
                else:
                    started = time.monotonic()
                    self.tool.command("replug")
                    deadline = started + 10
                    while not self.port_is_open() and time.monotonic() < deadline:
                        time.sleep(0.02)
                    timing["reopened_after_s"] = round(time.monotonic() - started, 2) if self.port_is_open() else None

            client = self.client(["connect", "command:id;:ID017;:3000", "sync:unplug",
                                  "command:id;::800", "sync:replug", "idle:1500",
                                  "command:id;:ID017;:3000", "close"], on_sync=act, timeout=60)
            rounds.append({"client_ok": client.exit_code == 0, **timing,
                           "steps": [r for r in client.results if r["step"] == "command"]})
        return {"ok": all(r["client_ok"] and r.get("closed") and r.get("reopened_after_s") is not None for r in rounds),
                "rounds": rounds}

    # --- run ---------------------------------------------------------------------------------

    def run(self):
        # A few cycles first, so that "before" is measured after the first allocations.
        self.client(["cycles:20"])
        self.rss_start = self.rss()
        self.case("cycles", self.cycles)
        self.case("flood", self.flood)
        self.case("echo flood", self.echo_flood)
        self.case("all bytes", self.all_bytes)
        self.case("garbage", self.garbage)
        self.case("never reads (realistic)", lambda: self.never_reads(False))
        self.case("never reads (heavy)", lambda: self.never_reads(True))
        self.case("silent", self.silent)
        self.case("silent at start", self.silent_at_start)
        self.case("unplug/replug", self.unplug)
        self.rss_end = self.rss() if self.program.alive() else 0
        self._sampling = False
        self.exit_code = self.program.terminate(timeout=5)
        self.tool.terminate()


def render(soak):
    lines = [f"Soak of the relay service quarrow-serverd, {datetime.datetime.now().isoformat(timespec='seconds')}", ""]
    lines.append(f"{'case':<26}{'result':>8}{'seconds':>9}{'RSS before':>12}{'RSS after':>11}  details")
    for c in soak.cases:
        details = {k: v for k, v in c.items() if k not in ("case", "ok", "seconds", "rss_kib_before", "rss_kib_after", "alive")}
        lines.append(f"{c['case']:<26}{'ok' if c['ok'] else 'FAILED':>8}{c['seconds']:>9}"
                     f"{c['rss_kib_before'] / 1024:>10.1f}Mi{c['rss_kib_after'] / 1024:>9.1f}Mi  "
                     f"{json.dumps(details, separators=(',', ':'))[:400]}")
    lost = sum((c.get("lost") or 0) for c in soak.cases)
    dup = sum((c.get("duplicated") or 0) for c in soak.cases)
    reord = sum((c.get("reordered") or 0) for c in soak.cases)
    hangs = sum(1 for c in soak.cases if c.get("hang"))
    crashed = not all(c["alive"] for c in soak.cases) or soak.exit_code != 0
    lines.append("")
    lines.append(f"bytes lost {lost}, duplicated {dup}, reordered {reord}; hangs {hangs}; "
                 f"crashed {'yes' if crashed else 'no'} (exit code on SIGTERM: {soak.exit_code})")
    lines.append(f"resident memory: {soak.rss_start / 1024:.1f} MiB after warm-up, {soak.rss_end / 1024:.1f} MiB at the end, "
                 f"peak {soak.peak_rss / 1024:.1f} MiB")
    passed = sum(1 for c in soak.cases if c["ok"])
    lines.append(f"soak: {passed} passed, {len(soak.cases) - passed} failed")
    return "\n".join(lines), passed == len(soak.cases) and not crashed


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(harness.ROOT, "build"))
    parser.add_argument("--cycles", type=int, default=10000)
    parser.add_argument("--idle-seconds", type=int, default=20, help="how long the client that never reads stays")
    parser.add_argument("--unplugs", type=int, default=3)
    parser.add_argument("--silent-seconds", type=int, default=8,
                        help="how long the radio stays silent after the service starts")
    parser.add_argument("--results", default=os.path.join(harness.ROOT, "bench/results"))
    args = parser.parse_args()

    started = time.monotonic()
    soak = Soak(args)
    try:
        soak.run()
    finally:
        harness.stop_all()
    text, passed = render(soak)
    text += f"\nwhole run: {time.monotonic() - started:.0f} s"
    print(text)
    harness.write_results(
        args.results, "soak", text,
        {"cases": soak.cases, "rss_start": soak.rss_start, "rss_end": soak.rss_end, "peak_rss": soak.peak_rss,
         "exit_code": soak.exit_code, "program_stderr_tail": soak.program.stderr_log[-30:]})
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
