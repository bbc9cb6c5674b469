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
            ["connect", f"latency:{latency_n}", "sync:fill", f"fill:{FILL_BYTES}", f"latency:{latency_n}",
             f"bulk:{bulk_bytes}", "exact:allbytes:65536", "close"],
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

        table[name] = {
            "median_us": field("latency", "median_us", 0),
            "p99_us": field("latency", "p99_us", 0),
            "median_full_us": field("latency", "median_us", 1),
            "p99_full_us": field("latency", "p99_us", 1),
            "mib_s": field("bulk", "mib_per_s"),
            "fill_s": field("fill", "seconds"),
            "lost": total("bulk", "lost"),
            "duplicated": total("bulk", "duplicated"),
            "reordered": total("bulk", "reordered"),
            "corrupted": total("bulk", "corrupted"),
            "failed_steps": sum(1 for r in mine for x in r["results"] if not x.get("ok", True))
            + sum(1 for r in mine if r["client_exit"] != 0),
            "rss_mib": max(r["rss_kib_after"] for r in mine) / 1024,
            "cpu_s": med([r["cpu_s"] for r in mine]),
            "rounds": len(mine),
        }
    return table


def fmt(value, digits=1):
    return "-" if value is None else f"{value:.{digits}f}"


def ratio(ours, theirs, higher_is_better=False):
    if ours is None or theirs is None or ours == 0 or theirs == 0:
        return "-"
    return f"{(theirs / ours if higher_is_better else ours / theirs):.2f}"


def render(table, args):
    lines = []
    lines.append(f"Relay bench, {datetime.datetime.now().isoformat(timespec='seconds')}, {args.rounds} round(s), "
                 f"{args.latency} round trips, {args.bulk} bytes echoed, {FILL_BYTES} bytes of radio output in {FILL_CHUNK}-byte chunks")
    lines.append("")
    header = (f"{'peer':<18}{'median':>9}{'p99':>9}{'median*':>9}{'p99*':>9}{'MiB/s':>9}"
              f"{'lost/dup/reord':>16}{'failed':>8}{'RSS MiB':>9}{'CPU s':>7}")
    lines.append(header)
    for name, row in table.items():
        errs = f"{row['lost']}/{row['duplicated']}/{row['reordered']}"
        lines.append(f"{name:<18}{fmt(row['median_us']):>9}{fmt(row['p99_us']):>9}{fmt(row['median_full_us']):>9}"
                     f"{fmt(row['p99_full_us']):>9}{fmt(row['mib_s'], 2):>9}{errs:>16}{row['failed_steps']:>8}"
                     f"{fmt(row['rss_mib']):>9}{fmt(row['cpu_s'], 2):>7}")
    lines.append("")
    lines.append("median, p99: round trip of \"fa;\" in microseconds; * after 8 MB of radio output (the desktop")
    lines.append("program's \"Data from K3\" box then holds them). MiB/s: echo streamed both ways, per direction.")
    lines.append("lost/dup/reord: bytes of the echo stream. RSS after the run; CPU seconds used by the relay.")
    lines.append("")
    lines.append("Ratios ours/theirs: latency below 1 = ours faster; throughput above 1 = ours faster.")
    lines.append(f"{'ours':<18}{'vs':<10}{'median':>8}{'p99':>8}{'median full':>13}{'p99 full':>10}{'MiB/s':>8}")
    for ours in ("quarrow headless", "quarrow desktop"):
        if ours not in table:
            continue
        for theirs in ("socat", "ser2net"):
            if theirs not in table:
                continue
            a, b = table[ours], table[theirs]
            lines.append(
                f"{ours:<18}{theirs:<10}{ratio(a['median_us'], b['median_us']):>8}{ratio(a['p99_us'], b['p99_us']):>8}"
                f"{ratio(a['median_full_us'], b['median_full_us']):>13}{ratio(a['p99_full_us'], b['p99_full_us']):>10}"
                f"{ratio(b['mib_s'], a['mib_s']):>8}"
            )
    # The aim: median latency no worse than the faster of the two, throughput within 10 % of it.
    others = [table[n] for n in ("socat", "ser2net") if n in table]
    if others and "quarrow headless" in table:
        lines.append("")
        best_latency = min(o["median_us"] for o in others if o["median_us"])
        best_throughput = max(o["mib_s"] for o in others if o["mib_s"])
        for ours in ("quarrow headless", "quarrow desktop"):
            if ours not in table:
                continue
            row = table[ours]
            latency_ok = row["median_us"] is not None and row["median_us"] <= best_latency
            throughput_ok = row["mib_s"] is not None and row["mib_s"] >= 0.9 * best_throughput
            lines.append(f"aim, {ours}: median {fmt(row['median_us'])} us vs best {fmt(best_latency)} us -> "
                         f"{'met' if latency_ok else 'NOT met'}; throughput {fmt(row['mib_s'], 2)} vs best "
                         f"{fmt(best_throughput, 2)} MiB/s -> {'met' if throughput_ok else 'NOT met'}")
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
