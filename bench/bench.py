#!/usr/bin/env python3
"""Measures the relay side by side with two established serial-to-network relays, on loopback,
each in front of the same simulated radio (quarrow-sim-radio) echoing on a pseudo-terminal.

Peers: our program headless, our desktop program (main window on the offscreen platform, driven
by quarrow-bench-desktop), socat and ser2net with equivalent raw settings (38400 8N1, no
handshake, Nagle off, no extra batching delay).

For each peer and round, on one connection: round trips of "fa;" (median, 99th percentile);
8 MB of radio output in small chunks (the monitor box's "Data from K3" fills up) and the round
trips again; an echo of 8 MiB streamed both ways (throughput, every byte checked for loss,
repeats and order); every byte value 0..255. Rounds alternate between peers so that a busy
moment on the machine does not fall on one peer only; each figure is the median over rounds.
"""

import argparse
import datetime
import json
import os
import statistics
import sys
import time

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

FILL_BYTES = 8 * 1000 * 1000
FILL_CHUNK = 256
FILL_GAP_US = 20


def start_headless(build, device, port, _scratch):
    child = harness.Child(
        "headless",
        [os.path.join(build, "src/quarrow-server"), "--headless", "--port", device, "--tcp-port", str(port), "--listen", "127.0.0.1"],
        env={"QT_QPA_PLATFORM": "offscreen"},
        stdin=False,
        stderr_lines=True,
    )
    child.wait_for(lambda l: l.startswith("Listening on"), 15, source=child.err_lines)
    return child


def start_desktop(build, device, port, _scratch):
    child = harness.Child(
        "desktop",
        [os.path.join(build, "bench/quarrow-bench-desktop"), "--port", device, "--tcp-port", str(port), "--listen", "127.0.0.1"],
        env={"QT_QPA_PLATFORM": "offscreen"},
        stdin=False,
    )
    child.wait_for(lambda l: l == "ready", 15)
    return child


def start_socat(_build, device, port, _scratch):
    # One connection, as our program serves one client at a time.
    child = harness.Child(
        "socat",
        ["socat", f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr,nodelay", f"FILE:{device},raw,echo=0,b38400,cs8,parenb=0,cstopb=0,clocal=1,crtscts=0"],
        stdin=False,
    )
    harness.wait_listening(port, child)
    return child


def start_ser2net(_build, device, port, scratch):
    config = os.path.join(scratch, f"ser2net-{port}.yaml")
    with open(config, "w") as f:
        f.write(
            "connection: &bench\n"
            f"  accepter: tcp,127.0.0.1,{port}\n"
            f"  connector: serialdev,{device},38400n81,local\n"
            "  options:\n"
            "    kickolduser: true\n"
            # By default ser2net holds radio output back for two character times (at least
            # 1 ms) to send it in bigger pieces; off, it relays at once, as the others do.
            "    chardelay: false\n"
        )
    child = harness.Child(
        "ser2net",
        ["ser2net", "-n", "-u", "-c", config, "-P", os.path.join(scratch, f"ser2net-{port}.pid")],
        stdin=False,
    )
    harness.wait_listening(port, child)
    return child


PEERS = {
    "quarrow headless": start_headless,
    "quarrow desktop": start_desktop,
    "socat": start_socat,
    "ser2net": start_ser2net,
}


def run_peer(name, build, scratch, latency_n, bulk_bytes):
    tool = harness.SimTool(build)
    peer = None
    try:
        port = harness.free_port()
        peer = PEERS[name](build, tool.path, port, scratch)
        # Our program verifies the radio when it opens the port ("id;" -> "ID017;"); only then
        # does the radio start to echo.
        tool.command("echo on")
        rss_before = harness.memory_kib(peer.pid)[0]
        cpu_before = harness.cpu_seconds(peer.pid)
        client = harness.BenchClient(
            build,
            port,
            client_steps(latency_n, bulk_bytes),
            # The radio starts talking and the client reads as it comes.
            on_sync=lambda _name: tool.write(f"fill {FILL_BYTES} {FILL_CHUNK} {FILL_GAP_US}\n"),
            timeout=240,
        )
        rss_after, hwm = harness.memory_kib(peer.pid)
        cpu = harness.cpu_seconds(peer.pid) - cpu_before
        alive = peer.alive()
        exit_code = peer.terminate()
        return {
            "peer": name,
            "client_exit": client.exit_code,
            "results": client.results,
            "rss_kib_before": rss_before,
            "rss_kib_after": rss_after,
            "hwm_kib": hwm,
            "cpu_s": round(cpu, 3),
            "alive_at_end": alive,
            "exit_code": exit_code,
            "stderr_tail": peer.stderr_log[-5:],
        }
    finally:
        if peer:
            peer.stop()
        tool.terminate()


# Latency measurements on each connection, in order: (label, step argument).
LATENCY_STEPS = [
    ("b2b", "latency:{n}"),
    ("spaced", "latency:{m}:1000"),
    ("b2b full", "latency:{n}"),
    ("spaced full", "latency:{m}:1000"),
]


def client_steps(latency_n, bulk_bytes):
    n, m = latency_n, max(100, latency_n // 3)
    steps = ["connect", LATENCY_STEPS[0][1].format(n=n, m=m), LATENCY_STEPS[1][1].format(n=n, m=m),
             "sync:fill", f"fill:{FILL_BYTES}",
             LATENCY_STEPS[2][1].format(n=n, m=m), LATENCY_STEPS[3][1].format(n=n, m=m),
             f"bulk:{bulk_bytes}", "exact:allbytes:65536", "close"]
    return steps


def summarize(runs):
    def med(values):
        values = [v for v in values if v is not None]
        return statistics.median(values) if values else None

    table = {}
    for name in PEERS:
        mine = [r for r in runs if r["peer"] == name]
        if not mine:
            continue

        def field(step, key, index=0):
            values = []
            for r in mine:
                found = [x for x in r["results"] if x["step"] == step]
                values.append(found[index][key] if index < len(found) and key in found[index] else None)
            return med(values)

        def total(step, key):
            return sum(x.get(key, 0) for r in mine for x in r["results"] if x["step"] == step)

        row = {}
        for index, (label, _) in enumerate(LATENCY_STEPS):
            row[label + " median"] = field("latency", "median_us", index)
            row[label + " p99"] = field("latency", "p99_us", index)
        row.update({
            "mib_s": field("bulk", "mib_per_s"),
            "fill_s": field("fill", "seconds"),
            "lost": total("bulk", "lost") + total("fill", "bytes") - total("fill", "received"),
            "duplicated": total("bulk", "duplicated"),
            "reordered": total("bulk", "reordered"),
            "failed_steps": sum(1 for r in mine for x in r["results"] if not x.get("ok", True))
            + sum(1 for r in mine if r["client_exit"] != 0),
            "rss_mib": max(r["rss_kib_after"] for r in mine) / 1024,
            "cpu_s": med([r["cpu_s"] for r in mine]),
            "rounds": len(mine),
        })
        table[name] = row
    return table


def fmt(value, digits=1):
    return "-" if value is None else f"{value:.{digits}f}"


def ratio(ours, theirs):
    if not ours or not theirs:
        return "-"
    return f"{ours / theirs:.2f}"


OURS = ("quarrow headless", "quarrow desktop")
THEIRS = ("socat", "ser2net")


def render(table, args):
    lines = [f"Relay bench, {datetime.datetime.now().isoformat(timespec='seconds')}: {args.rounds} round(s) per relay; "
             f"{args.latency} round trips back to back and {max(100, args.latency // 3)} spaced 1 ms apart; "
             f"{args.bulk} bytes echoed; {FILL_BYTES} bytes of radio output in {FILL_CHUNK}-byte pieces", ""]
    labels = [label for label, _ in LATENCY_STEPS]
    lines.append("Round trip of \"fa;\" through the relay and the echoing radio, microseconds (median / p99).")
    lines.append("\"full\": after the radio sent 8 MB, which the desktop program's \"Data from K3\" box then holds.")
    lines.append(f"{'relay':<18}" + "".join(f"{label:>18}" for label in labels))
    for name, row in table.items():
        cells = "".join(f"{fmt(row[l + ' median']) + ' / ' + fmt(row[l + ' p99']):>18}" for l in labels)
        lines.append(f"{name:<18}{cells}")
    lines.append("")
    lines.append(f"{'relay':<18}{'echo MiB/s':>11}{'8 MB out, s':>12}{'lost/dup/reord':>16}{'failed':>8}{'RSS MiB':>9}{'CPU s':>7}")
    for name, row in table.items():
        errs = f"{row['lost']}/{row['duplicated']}/{row['reordered']}"
        lines.append(f"{name:<18}{fmt(row['mib_s'], 2):>11}{fmt(row['fill_s'], 2):>12}{errs:>16}{row['failed_steps']:>8}"
                     f"{fmt(row['rss_mib']):>9}{fmt(row['cpu_s'], 2):>7}")
    lines.append("echo MiB/s: 8 MiB streamed through the echo, per direction. 8 MB out: the radio's paced output,")
    lines.append("first to last byte at the client. lost/dup/reord: bytes. RSS after the run; CPU: the relay's.")
    lines.append("")
    lines.append("Ratios ours/theirs (latency below 1 = ours faster; throughput above 1 = ours faster):")
    head = "".join(f"{l + ' med':>16}" for l in labels)
    lines.append(f"{'ours':<18}{'theirs':<9}{head}{'b2b p99':>10}{'MiB/s':>8}")
    for ours in OURS:
        for theirs in THEIRS:
            if ours not in table or theirs not in table:
                continue
            a, b = table[ours], table[theirs]
            cells = "".join(f"{ratio(a[l + ' median'], b[l + ' median']):>16}" for l in labels)
            lines.append(f"{ours:<18}{theirs:<9}{cells}{ratio(a['b2b p99'], b['b2b p99']):>10}{ratio(a['mib_s'], b['mib_s']):>8}")
    # The aim: median round trip no slower than the faster of the two, throughput within 10 % of it.
    others = [table[n] for n in THEIRS if n in table]
    if others:
        lines.append("")
        for ours in OURS:
            if ours not in table:
                continue
            row = table[ours]
            verdicts = []
            for label in ("b2b", "spaced"):
                best = min((o[label + " median"] for o in others if o[label + " median"]), default=None)
                mine = row[label + " median"]
                met = mine is not None and best is not None and mine <= best
                verdicts.append(f"{label} median {fmt(mine)} vs best {fmt(best)} us: {'met' if met else 'NOT met'}")
            best_mib = max((o["mib_s"] for o in others if o["mib_s"]), default=None)
            met = row["mib_s"] is not None and best_mib is not None and row["mib_s"] >= 0.9 * best_mib
            verdicts.append(f"throughput {fmt(row['mib_s'], 2)} vs best {fmt(best_mib, 2)} MiB/s: {'met' if met else 'NOT met'}")
            lines.append(f"aim, {ours}: " + "; ".join(verdicts))
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(harness.ROOT, "build"))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--latency", type=int, default=3000, help="round trips per measurement")
    parser.add_argument("--bulk", type=int, default=8 * 1024 * 1024, help="bytes echoed for throughput")
    parser.add_argument("--peers", default=",".join(PEERS), help="comma-separated subset of: " + ", ".join(PEERS))
    parser.add_argument("--results", default=os.path.join(harness.ROOT, "bench/results"))
    args = parser.parse_args()

    peers = [p.strip() for p in args.peers.split(",") if p.strip()]
    for p in peers:
        if p not in PEERS:
            parser.error(f"unknown peer {p!r}")
    scratch = harness.scratch_dir()
    runs = []
    started = time.monotonic()
    for round_index in range(args.rounds):
        order = peers if round_index % 2 == 0 else list(reversed(peers))
        for name in order:
            print(f"round {round_index + 1}/{args.rounds}: {name} ...", file=sys.stderr, flush=True)
            try:
                run = run_peer(name, args.build, scratch, args.latency, args.bulk)
            except Exception as error:  # one failing peer must not hide the others' figures
                run = {"peer": name, "client_exit": -1, "results": [], "rss_kib_before": 0, "rss_kib_after": 0,
                       "hwm_kib": 0, "cpu_s": None, "alive_at_end": False, "exit_code": None, "error": str(error)}
                print(f"  {name} failed: {error}", file=sys.stderr, flush=True)
            runs.append(run)

    table = summarize(runs)
    text = render(table, args)
    text += f"\n\nwhole run: {time.monotonic() - started:.0f} s"
    failures = [r for r in runs if r.get("error") or r["client_exit"] != 0]
    for r in failures:
        text += f"\nFAILED: {r['peer']}: {r.get('error') or [x for x in r['results'] if not x.get('ok', True)]}"
    print(text)

    os.makedirs(args.results, exist_ok=True)
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    with open(os.path.join(args.results, f"bench-{stamp}.txt"), "w") as f:
        f.write(text + "\n")
    with open(os.path.join(args.results, f"bench-{stamp}.json"), "w") as f:
        json.dump({"runs": runs, "table": table}, f, indent=1)
    print(f"\nresults: {os.path.join(args.results, 'bench-' + stamp + '.txt')} (and .json)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
