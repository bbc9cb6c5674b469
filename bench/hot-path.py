#!/usr/bin/env python3
"""The code that quarrow-serverd runs for each round trip, and where it lies. Runs the service
under callgrind, counts instructions only while a client sends "fa;" back to back through it to
the echoing simulated radio, and lists the functions that run on (nearly) every round trip: per
library the pages and cache lines they touch, and for our own functions whether they are marked
QUARROW_HOT (the compiler keeps those together). A function new on the relay's path shows up
here unmarked; Qt's and the standard library's templates instantiated in our code cannot be
marked and are listed apart. The callgrind data stay in bench/results/ for callgrind_annotate.

  --round-trips N    round trips counted (default 2000)
"""

import argparse
import collections
import datetime
import os
import re
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

PAGE = 4096
LINE = 64
# An instruction counts as on the path when it runs at least this often per round trip: each
# direction runs once per round trip, the bulk of each function once or more.
ON_PATH = 0.5


def load_callgrind(path):
    """{(object, function, address): executions} from callgrind's uncompressed instruction dump."""
    counts = collections.Counter()
    obj = function = None
    skip_next = False
    with open(path) as f:
        for row in f:
            if skip_next:  # the inclusive cost of a call, not an instruction of this function
                skip_next = False
                continue
            if row.startswith("ob="):
                obj = row[3:].strip()
            elif row.startswith("fn="):
                function = row[3:].strip()
            elif row.startswith("calls="):
                skip_next = True
            elif row.startswith("0x"):
                address, cost = row.split()[:2]
                counts[(obj, function, int(address, 16))] += int(cost)
    return counts


def marked_functions(build):
    """Mangled names of the relay's functions that the compiler put in .text.hot."""
    marked = set()
    for library in ("src/platform/libquarrow_platform.a", "src/core/libquarrow_core.a",
                    "src/service/libquarrow_service.a"):
        table = subprocess.run(["objdump", "-t", os.path.join(build, library)],
                               capture_output=True, text=True, check=True).stdout
        for row in table.splitlines():
            m = re.match(r"^[0-9a-f]+ .{7} (\S+)\s+[0-9a-f]+\s+(\S+)$", row)
            if m and m.group(1).startswith(".text.hot"):
                marked.add(m.group(2))
    return marked


def demangle(names):
    out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True).stdout
    return dict(zip(names, out.splitlines()))


def is_template(name):
    """A function of a class template or a function template: Qt's slot objects, std::function."""
    head = name.split("(", 1)[0]
    return "<" in head


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build")
    parser.add_argument("--results", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "results"))
    parser.add_argument("--round-trips", type=int, default=2000)
    args = parser.parse_args()

    os.makedirs(args.results, exist_ok=True)
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    data = os.path.join(args.results, f"hot-path-{stamp}.callgrind")
    serverd = os.path.join(args.build, "src/quarrow-serverd")

    tool = harness.SimTool(args.build)
    relay = control = None
    try:
        port = harness.free_port()
        relay = harness.Child(
            "quarrow-serverd under callgrind",
            ["valgrind", "-q", "--tool=callgrind", f"--callgrind-out-file={data}", "--instr-atstart=no",
             "--dump-instr=yes", "--dump-line=no", "--compress-pos=no", "--compress-strings=no",
             "--demangle=no", serverd, "--port", tool.path, "--tcp-port", str(port), "--listen", "127.0.0.1"],
            stdin=False, stderr_lines=True)
        relay.wait_for(lambda l: l.endswith("K3 Connected"), 120, source=relay.err_lines)
        tool.command("echo on")

        def on_sync(name):
            nonlocal control
            if name == "start":
                # Answered once the service next runs, which the round trips' warm-up sees to.
                control = subprocess.Popen(["callgrind_control", "--instr=on", str(relay.pid)],
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                time.sleep(0.5)

        client = harness.BenchClient(args.build, port, ["connect", "sync:start",
                                                        f"latency:{args.round_trips}", "close"],
                                     on_sync=on_sync, timeout=600)
        if client.exit_code != 0 or not client.step("latency"):
            print(f"the client failed (exit {client.exit_code})", file=sys.stderr)
            return 1
        control.wait(timeout=60)
    finally:
        if control and control.poll() is None:
            control.kill()
        if relay:
            relay.terminate(timeout=60)  # callgrind writes its data at exit
        tool.terminate()

    trips = args.round_trips + 20  # the client's warm-up round trips run instrumented too
    counts = load_callgrind(data)
    total = sum(counts.values())
    hot = {key: n / trips for key, n in counts.items() if n / trips >= ON_PATH}
    per_object = collections.defaultdict(lambda: (set(), set(), set()))
    for (obj, function, address) in hot:
        pages, lines, functions = per_object[obj]
        pages.add(address // PAGE)
        lines.add(address // LINE)
        functions.add(function)

    ours = next((o for o in per_object if o.endswith("/quarrow-serverd")), None)
    own = sorted(per_object[ours][2]) if ours else []
    names = demangle(own)
    marked = marked_functions(args.build)
    unmarked = [f for f in own if f not in marked and not is_template(names[f])]
    templates = [f for f in own if f not in marked and is_template(names[f])]

    out = [f"Code of quarrow-serverd per round trip, {datetime.datetime.now().isoformat(timespec='seconds')}: "
           f"{trips} round trips of \"fa;\" back to back under callgrind",
           f"instructions per round trip: {total / trips:.0f} (including the client's connection and close)",
           "", f"instructions run at least {ON_PATH} times per round trip, by where they lie:",
           f"  {'object':<36}{'pages':>6}{'64-byte lines':>15}{'functions':>11}"]
    for obj, (pages, lines, functions) in sorted(per_object.items(), key=lambda kv: -len(kv[1][0])):
        out.append(f"  {os.path.basename(obj):<36}{len(pages):>6}{len(lines):>15}{len(functions):>11}")
    out.append(f"  {'all':<36}{sum(len(p) for p, _, _ in per_object.values()):>6}"
               f"{sum(len(l) for _, l, _ in per_object.values()):>15}")
    marked_count = len(own) - len(unmarked) - len(templates)
    out += ["", f"our functions on the path: {len(own)}, marked QUARROW_HOT: {marked_count}"]
    if unmarked:
        out.append("NOT marked (mark them, or say why they are on the path):")
        out += [f"  {names[f]}" for f in unmarked]
    else:
        out.append("every function of ours on the path is marked")
    if templates:
        out.append("templates instantiated in our code (cannot be marked):")
        out += [f"  {names[f][:140]}" for f in templates]
    out += ["", f"callgrind data: {data}", f"  callgrind_annotate --inclusive=yes {data}"]
    text = "\n".join(out)
    print(text)
    harness.write_results(
        args.results, "hot-path", text,
        {"round_trips": trips, "instructions_per_round_trip": total / trips,
         "objects": {os.path.basename(o): {"pages": len(p), "lines": len(l), "functions": len(fs)}
                     for o, (p, l, fs) in per_object.items()},
         "not_marked": [names[f] for f in unmarked], "templates": [names[f] for f in templates],
         "callgrind_data": data})
    return 0


if __name__ == "__main__":
    sys.exit(main())
