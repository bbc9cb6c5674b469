#!/usr/bin/env python3
"""Measures the relay side by side with two established serial-to-network relays, on loopback,
each in front of the same simulated radio (quarrow-sim-radio) echoing on a pseudo-terminal.

Peers: our relay service quarrow-serverd ("quarrow headless"), our desktop program (main window on
the offscreen platform, driven by quarrow-bench-desktop), socat and ser2net with equivalent raw
settings (38400 8N1, no handshake, Nagle off, no extra batching delay).

For each peer and round, on one connection: round trips of "fa;" (median, 99th percentile);
8 MB of radio output in small chunks (the monitor box's "Data from K3" fills up) and the round
trips again; an echo of 8 MiB streamed both ways (throughput, the relay's CPU time per MiB, every
byte checked for loss, repeats and order); every byte value 0..255. Rounds alternate the order
of the peers so that a busy moment on the machine does not fall on one peer only, and socat runs
next to each of our relays; each figure is the median over rounds, memory the most over rounds.
Then, in every round, our headless and desktop relays each run beside a socat of their own and
the client takes round trips on both connections in turns; the latency aims are judged on those.

Run as root, it holds /dev/cpu_dma_latency at 0 for the whole run (see harness.CpuWakeLatency).
"""

import argparse
import datetime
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
MIB = 1024 * 1024


def start_headless(build, device, port, _scratch):
    return harness.start_serverd(build, device, port)


def start_desktop(build, device, port, _scratch):
    return harness.start_desktop(build, device, port)


def start_desktop_monitor(build, device, port, _scratch):
    # The same program watched: the Monitor page on top draws both monitor boxes.
    return harness.start_desktop(build, device, port, page="monitor")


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
    "quarrow monitor": start_desktop_monitor,
    "socat": start_socat,
    "ser2net": start_ser2net,
}
# The order of a round: socat stands next to each relay that has aims against it, so that a
# slow moment on the machine tends to fall on both sides of a comparison.
RUN_ORDER = ["quarrow headless", "socat", "quarrow desktop", "quarrow monitor", "ser2net"]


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
        marks = {}

        def on_sync(step):
            if step == "fill":
                # The radio starts talking and the client reads as it comes.
                tool.write(f"fill {FILL_BYTES} {FILL_CHUNK} {FILL_GAP_US}\n")
            else:
                marks[step] = harness.cpu_seconds(peer.pid)

        client = harness.BenchClient(build, port, client_steps(latency_n, bulk_bytes), on_sync=on_sync, timeout=240)
        rss_after, hwm = harness.memory_kib(peer.pid)
        cpu = harness.cpu_seconds(peer.pid) - cpu_before
        alive = peer.alive()
        exit_code = peer.terminate()
        bulk = client.step("bulk") or {}
        bulk_cpu = marks["bulk-done"] - marks["bulk"] if "bulk-done" in marks and "bulk" in marks else None
        # Every echoed byte passes the relay twice: client to radio and radio to client.
        relayed_mib = 2 * bulk.get("received", 0) / MIB
        return {
            "peer": name,
            "client_exit": client.exit_code,
            "results": client.results,
            "rss_kib_before": rss_before,
            "rss_kib_after": rss_after,
            "hwm_kib": hwm,
            "cpu_s": round(cpu, 3),
            "bulk_cpu_s": None if bulk_cpu is None else round(bulk_cpu, 4),
            "bulk_relayed_mib": round(relayed_mib, 3),
            "cpu_s_per_mib": round(bulk_cpu / relayed_mib, 5) if bulk_cpu is not None and relayed_mib else None,
            "alive_at_end": alive,
            "exit_code": exit_code,
            "stderr_tail": peer.stderr_log[-5:],
        }
    finally:
        if peer:
            peer.stop()
        tool.terminate()


# Round trips in turns: back to back in blocks of PAIR_BLOCK, spaced 1 ms apart in blocks of
# PAIR_SPACED_BLOCK (see the client's pair step). Short blocks: a slow moment of the host lasts a
# few milliseconds, and blocks of 20 spaced round trips (21 ms) let it fall on one relay only.
PAIR_BLOCK = 50
PAIR_SPACED_BLOCK = 1
# Our relays measured in turns with a socat of their own, and what is compared. socat against a
# second socat is the control: it shows how far apart two identical relays measure in this run.
PAIRED = ("quarrow headless", "quarrow desktop", "socat")
PAIR_LABELS = ["b2b", "spaced"]


def run_pair(name, build, scratch, latency_n):
    """Round trips through NAME and through socat, each in front of a radio of its own, taken in
    turns on two live connections: whatever the machine does meanwhile falls on both alike."""
    tools, peers = [], []
    try:
        tools.append(harness.SimTool(build))
        port = harness.free_port()
        peers.append(PEERS[name](build, tools[0].path, port, scratch))
        tools.append(harness.SimTool(build))
        socat_port = harness.free_port()
        peers.append(start_socat(build, tools[1].path, socat_port, scratch))
        for tool in tools:
            tool.command("echo on")
        steps = ["connect", f"pair:{socat_port}:{latency_n}:{PAIR_BLOCK}",
                 f"pair:{socat_port}:{pair_spaced_n(latency_n)}:{PAIR_SPACED_BLOCK}:1000", "close"]
        client = harness.BenchClient(build, port, steps, timeout=240)
        return {"peer": name, "client_exit": client.exit_code, "results": client.results}
    finally:
        # Asked to end, not killed: a relay killed keeps its lock file on the radio's device.
        for peer in peers:
            peer.terminate()
        for tool in tools:
            tool.terminate()


def pair_spaced_n(latency_n):
    # The p99 of 2,000 spaced round trips (their 20th slowest) moved by 15 % between rounds.
    return max(300, latency_n // 2)


def summarize_pairs(pairs):
    """Per relay and kind (b2b, spaced): the medians over rounds of each side's median and p99,
    and of the per-round ratios ours/socat, on which the aims are judged."""
    table = {}
    for name in PAIRED:
        mine = [p for p in pairs if p["peer"] == name]
        if not mine:
            continue
        row = {"rounds": len(mine), "failed": sum(1 for p in mine if p["client_exit"] != 0)}
        for index, label in enumerate(PAIR_LABELS):
            found = []
            for p in mine:
                steps = [x for x in p["results"] if x["step"] == "pair"]
                if index < len(steps) and steps[index].get("ok"):
                    found.append(steps[index])
            for stat in ("median", "p99"):
                ours = [x[f"a_{stat}_us"] for x in found]
                theirs = [x[f"b_{stat}_us"] for x in found]
                ratios = [a / b for a, b in zip(ours, theirs) if b]
                key = f"{label} {stat}"
                row[key] = statistics.median(ours) if ours else None
                row[key + " socat"] = statistics.median(theirs) if theirs else None
                row[key + " ratio"] = statistics.median(ratios) if ratios else None
                row[key + " ratios"] = ratios
        table[name] = row
    return table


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
             # The relay's CPU time is read at both ends of the echo.
             "sync:bulk", f"bulk:{bulk_bytes}", "sync:bulk-done",
             "exact:allbytes:65536", "close"]
    return steps


def integrity(run):
    """Bytes lost, duplicated, reordered and corrupted in one run, and its failed steps."""
    steps = run["results"]
    bulk = [x for x in steps if x["step"] == "bulk"]
    fill = [x for x in steps if x["step"] == "fill"]
    exact = [x for x in steps if x["step"] == "exact"]
    return {
        "lost": sum(x.get("lost", 0) for x in bulk) + sum(x["bytes"] - x["received"] for x in fill)
        + sum(x.get("lost", 0) for x in exact),
        "duplicated": sum(x.get("duplicated", 0) for x in bulk),
        "reordered": sum(x.get("reordered", 0) for x in bulk),
        # Bytes that belong nowhere: outside every block of the echo, or after the byte values.
        "corrupted": sum(x.get("corrupted", 0) for x in bulk) + sum(x.get("extra", 0) for x in exact),
        "failed_steps": sum(1 for x in steps if not x.get("ok", True)) + (1 if run["client_exit"] != 0 else 0),
    }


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
            return values

        row = {}
        for index, (label, _) in enumerate(LATENCY_STEPS):
            row[label + " median"] = med(field("latency", "median_us", index))
            row[label + " p99"] = med(field("latency", "p99_us", index))
        checks = [integrity(r) for r in mine]
        row.update({
            "mib_s": med(field("bulk", "mib_per_s")),
            "fill_s": med(field("fill", "seconds")),
            "lost": sum(c["lost"] for c in checks),
            "duplicated": sum(c["duplicated"] for c in checks),
            "reordered": sum(c["reordered"] for c in checks),
            "corrupted": sum(c["corrupted"] for c in checks),
            "failed_steps": sum(c["failed_steps"] for c in checks),
            "clean_runs": sum(1 for c in checks if not any(c.values())),
            "rss_mib": max(r["rss_kib_after"] for r in mine) / 1024,
            "peak_rss_mib": max(r["hwm_kib"] for r in mine) / 1024,
            "cpu_s": med([r["cpu_s"] for r in mine]),
            "cpu_per_mib": med([r.get("cpu_s_per_mib") for r in mine]),
            "rounds": len(mine),
            # Each round's own figures, to show the spread behind the medians.
            "per_round": {
                "mib_s": field("bulk", "mib_per_s"),
                "b2b median": field("latency", "median_us", 0),
                "cpu_per_mib": [r.get("cpu_s_per_mib") for r in mine],
            },
        })
        table[name] = row
    return table


def fmt(value, digits=1):
    return "-" if value is None else f"{value:.{digits}f}"


def ratio(ours, theirs):
    if not ours or not theirs:
        return "-"
    return f"{ours / theirs:.2f}"


OURS = ("quarrow headless", "quarrow desktop", "quarrow monitor")
THEIRS = ("socat", "ser2net")
LABELS = [label for label, _ in LATENCY_STEPS]

# What each of our relays must show against socat in one run: (what, key, "min" or "max", factor,
# source). "min": ours at least factor x socat's; "max": ours at most factor x socat's. Source
# "turns": the median of the per-round ratios of the round trips taken in turns with socat;
# "rounds": the medians over the rounds of each relay's own figures.
AIMS = {
    "quarrow headless": [
        ("echo throughput", "mib_s", "min", 1.0, "rounds"),
        ("CPU per MiB", "cpu_per_mib", "max", 1.1, "rounds"),
        ("b2b median", "b2b median", "max", 1.05, "turns"),
        ("b2b p99", "b2b p99", "max", 1.05, "turns"),
        ("spaced median", "spaced median", "max", 1.05, "turns"),
        ("spaced p99", "spaced p99", "max", 1.05, "turns"),
    ],
    "quarrow desktop": [
        ("echo throughput", "mib_s", "min", 0.5, "rounds"),
        ("b2b median", "b2b median", "max", 1.25, "turns"),
        ("spaced median", "spaced median", "max", 1.25, "turns"),
        ("b2b median after 8 MB", "b2b full median", "max", 1.25, "rounds"),
        ("spaced median after 8 MB", "spaced full median", "max", 1.25, "rounds"),
    ],
}


def aim_lines(table, pair_table):
    lines = []
    reference = table.get("socat")
    for name, row in table.items():
        verdicts = []
        if name in AIMS and reference:
            for what, key, kind, factor, source in AIMS[name]:
                if source == "turns":
                    r = pair_table.get(name, {}).get(key + " ratio")
                    what += " (in turns)"
                else:
                    mine, theirs = row.get(key), reference.get(key)
                    r = mine / theirs if mine and theirs else None
                if r is None:
                    verdicts.append(f"{what} -: NOT measured")
                    continue
                met = r >= factor if kind == "min" else r <= factor
                sign = ">=" if kind == "min" else "<="
                verdicts.append(f"{what} {r:.2f} x ({sign} {factor:g}): {'met' if met else 'NOT met'}")
        elif name in AIMS:
            verdicts.append("no socat figures to compare with: NOT measured")
        if name in pair_table and pair_table[name]["failed"]:
            verdicts.append(f"round trips in turns failed in {pair_table[name]['failed']}/{pair_table[name]['rounds']} "
                            "rounds: NOT met")
        clean = row["clean_runs"] == row["rounds"]
        verdicts.append(f"0 bytes lost/duplicated/reordered in {row['clean_runs']}/{row['rounds']} runs: "
                        f"{'met' if clean else 'NOT met'}")
        lines.append(f"aim, {name}: " + "; ".join(verdicts))
    return lines


def render(table, pair_table, args, wake):
    lines = [f"Relay bench, {datetime.datetime.now().isoformat(timespec='seconds')}: {args.rounds} round(s) per relay; "
             f"{args.latency} round trips back to back and {max(100, args.latency // 3)} spaced 1 ms apart; "
             f"{args.bulk} bytes echoed; {FILL_BYTES} bytes of radio output in {FILL_CHUNK}-byte pieces",
             f"CPU wake-up latency (/dev/cpu_dma_latency): {wake}",
             f"machine: {args.machine_start} at the start, load {args.machine_end} at the end", ""]
    lines.append("Round trip of \"fa;\" through the relay and the echoing radio, microseconds (median / p99).")
    lines.append("\"full\": after the radio sent 8 MB, which the desktop program's \"Data from K3\" box then holds.")
    lines.append(f"{'relay':<18}" + "".join(f"{label:>18}" for label in LABELS))
    for name, row in table.items():
        cells = "".join(f"{fmt(row[l + ' median']) + ' / ' + fmt(row[l + ' p99']):>18}" for l in LABELS)
        lines.append(f"{name:<18}{cells}")
    lines.append("")
    lines.append(f"{'relay':<18}{'echo MiB/s':>11}{'CPU ms/MiB':>11}{'8 MB out, s':>12}{'lost/dup/reord':>16}"
                 f"{'failed':>8}{'RSS peak':>9}{'RSS end':>8}{'CPU s':>7}")
    for name, row in table.items():
        errs = f"{row['lost']}/{row['duplicated']}/{row['reordered']}"
        cpu_ms = None if row["cpu_per_mib"] is None else row["cpu_per_mib"] * 1000
        lines.append(f"{name:<18}{fmt(row['mib_s'], 2):>11}{fmt(cpu_ms, 2):>11}{fmt(row['fill_s'], 2):>12}{errs:>16}"
                     f"{row['failed_steps']:>8}{fmt(row['peak_rss_mib']):>9}{fmt(row['rss_mib']):>8}{fmt(row['cpu_s'], 2):>7}")
    lines.append("echo MiB/s: 8 MiB streamed through the echo, per direction. CPU ms/MiB: the relay's CPU time")
    lines.append("(user and system, all threads) during the echo per MiB it relayed, both directions counted.")
    lines.append("8 MB out: the radio's paced output, first to last byte at the client. lost/dup/reord: bytes")
    lines.append("(8-byte blocks of the echo, the radio's output, every byte value). RSS peak: the most resident")
    lines.append("memory in the relay's life (VmHWM); RSS end: after the run, MiB. CPU s: the whole run.")
    lines.append("")
    lines.append("Per round (the medians above come from these):")
    for name, row in table.items():
        pr = row["per_round"]
        lines.append(f"  {name:<18} echo MiB/s {', '.join(fmt(v, 2) for v in pr['mib_s'])}; "
                     f"b2b median us {', '.join(fmt(v) for v in pr['b2b median'])}; "
                     f"CPU ms/MiB {', '.join(fmt(None if v is None else v * 1000, 2) for v in pr['cpu_per_mib'])}")
    lines.append("")
    lines.append("Ratios ours/theirs (latency, CPU and memory below 1 = ours better; throughput above 1 = ours better):")
    head = "".join(f"{l + ' med':>16}" for l in LABELS)
    lines.append(f"{'ours':<18}{'theirs':<9}{head}{'b2b p99':>9}{'sp. p99':>9}{'MiB/s':>7}{'CPU/MiB':>8}{'RSS pk':>8}{'RSS end':>8}")
    for ours in OURS:
        for theirs in THEIRS:
            if ours not in table or theirs not in table:
                continue
            a, b = table[ours], table[theirs]
            cells = "".join(f"{ratio(a[l + ' median'], b[l + ' median']):>16}" for l in LABELS)
            lines.append(f"{ours:<18}{theirs:<9}{cells}{ratio(a['b2b p99'], b['b2b p99']):>9}"
                         f"{ratio(a['spaced p99'], b['spaced p99']):>9}{ratio(a['mib_s'], b['mib_s']):>7}"
                         f"{ratio(a['cpu_per_mib'], b['cpu_per_mib']):>8}{ratio(a['peak_rss_mib'], b['peak_rss_mib']):>8}"
                         f"{ratio(a['rss_mib'], b['rss_mib']):>8}")
    if pair_table:
        lines.append("")
        lines.append(f"Round trips in turns with socat, microseconds (median / p99): {args.pair_latency} back to back in "
                     f"blocks of {PAIR_BLOCK}, {pair_spaced_n(args.pair_latency)} spaced 1 ms apart in blocks of "
                     f"{PAIR_SPACED_BLOCK}, on two")
        lines.append("live connections, each relay in front of a radio of its own; ratio: the median of the rounds' ratios.")
        lines.append(f"{'relay':<18}{'b2b':>16}{'socat b2b':>16}{'ratio':>12}{'spaced':>16}{'socat spaced':>16}{'ratio':>12}")
        for name, row in pair_table.items():
            name = name + " (control)" if name == "socat" else name
            cells = ""
            for label in PAIR_LABELS:
                cells += (f"{fmt(row[label + ' median']) + ' / ' + fmt(row[label + ' p99']):>16}"
                          f"{fmt(row[label + ' median socat']) + ' / ' + fmt(row[label + ' p99 socat']):>16}"
                          f"{fmt(row[label + ' median ratio'], 2) + ' / ' + fmt(row[label + ' p99 ratio'], 2):>12}")
            lines.append(f"{name:<18}{cells}")
        for name, row in pair_table.items():
            name = name + " (control)" if name == "socat" else name
            per_round = "; ".join(f"{label} {stat} " + ", ".join(fmt(v, 2) for v in row[f'{label} {stat} ratios'])
                                  for label in PAIR_LABELS for stat in ("median", "p99"))
            lines.append(f"  {name:<18} ratios per round: {per_round}")
    lines.append("")
    lines.append("Aims against socat in this run (medians over the rounds; \"in turns\": the round trips above):")
    lines.extend(aim_lines(table, pair_table))
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(harness.ROOT, "build"))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--latency", type=int, default=3000, help="round trips per measurement")
    parser.add_argument("--pair-latency", type=int, default=10000,
                        help="round trips back to back per relay in turns with socat (half as many spaced)")
    parser.add_argument("--bulk", type=int, default=8 * 1024 * 1024, help="bytes echoed for throughput")
    parser.add_argument("--peers", default=",".join(RUN_ORDER), help="comma-separated subset of: " + ", ".join(PEERS))
    parser.add_argument("--no-wake-latency", action="store_true",
                        help="leave /dev/cpu_dma_latency alone (idle CPUs may sleep deeply)")
    parser.add_argument("--results", default=os.path.join(harness.ROOT, "bench/results"))
    args = parser.parse_args()

    peers = [p.strip() for p in args.peers.split(",") if p.strip()]
    for p in peers:
        if p not in PEERS:
            parser.error(f"unknown peer {p!r}")
    scratch = harness.scratch_dir()
    runs, pairs = [], []
    started = time.monotonic()
    args.machine_start = harness.machine_note()
    wake = harness.CpuWakeLatency(wanted=not args.no_wake_latency)
    wake_state = wake.state
    print(f"CPU wake-up latency: {wake_state}", file=sys.stderr, flush=True)
    try:
        for round_index in range(args.rounds):
            order = peers if round_index % 2 == 0 else list(reversed(peers))
            for name in order:
                print(f"round {round_index + 1}/{args.rounds}: {name} ...", file=sys.stderr, flush=True)
                try:
                    run = run_peer(name, args.build, scratch, args.latency, args.bulk)
                except Exception as error:  # one failing peer must not hide the others' figures
                    run = {"peer": name, "client_exit": -1, "results": [], "rss_kib_before": 0, "rss_kib_after": 0,
                           "hwm_kib": 0, "cpu_s": None, "cpu_s_per_mib": None, "alive_at_end": False,
                           "exit_code": None, "error": str(error)}
                    print(f"  {name} failed: {error}", file=sys.stderr, flush=True)
                runs.append(run)
            for name in (p for p in order if p in PAIRED):
                print(f"round {round_index + 1}/{args.rounds}: {name} in turns with socat ...", file=sys.stderr, flush=True)
                try:
                    pairs.append(run_pair(name, args.build, scratch, args.pair_latency))
                except Exception as error:
                    pairs.append({"peer": name, "client_exit": -1, "results": [], "error": str(error)})
                    print(f"  {name} in turns failed: {error}", file=sys.stderr, flush=True)
    finally:
        wake.close()
    args.machine_end = " ".join(f"{x:.2f}" for x in os.getloadavg())

    table = summarize(runs)
    pair_table = summarize_pairs(pairs)
    text = render(table, pair_table, args, wake_state)
    text += f"\n\nwhole run: {time.monotonic() - started:.0f} s"
    failures = [r for r in runs + pairs if r.get("error") or r["client_exit"] != 0]
    for r in failures:
        text += f"\nFAILED: {r['peer']}: {r.get('error') or [x for x in r['results'] if not x.get('ok', True)]}"
    print(text)

    written = harness.write_results(
        args.results, "bench", text,
        {"cpu_wake_latency": wake_state, "cpu_wake_latency_held": wake_state.startswith("held"),
         "machine_start": args.machine_start, "load_end": args.machine_end, "runs": runs, "pairs": pairs,
         "table": table, "pair_table": pair_table})
    print(f"\nresults: {written} (and .json)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
