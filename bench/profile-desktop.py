#!/usr/bin/env python3
"""Profiles the desktop program's path per round trip: perf record on quarrow-bench-desktop while a
client sends "fa;" back to back through it to the echoing simulated radio, and only then. Prints
the relay's CPU time, context switches and samples per round trip, the share of the samples
under the parts of the path (the main loop, posted events, socket notifiers, timers, the
accessibility bridge, drawing, the kernel) and the functions that cost most themselves; keeps the
perf data for `perf report -i FILE`.

  --platform offscreen    the bench's platform (no accessibility bridge exists there)
  --platform xcb          a real X server (Xvfb) with a session bus; with --accessibility the
                          accessibility bus runs and the AT-SPI bridge is switched on
                          (QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1), as on a desktop with assistive
                          technologies enabled; no screen reader listens, so the bridge costs
                          what it pays per change before anything is sent
  --full                  the radio first sends 8 MB, which "Data from K3" then holds
  --relay headless        quarrow-serverd instead, for comparison
"""

import argparse
import datetime
import os
import re
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

FILL_BYTES = 8 * 1000 * 1000

# Parts of the path, each named by the functions that enter it; a part's share is the largest
# inclusive share among its functions (the outermost one), so the parts overlap.
PARTS = [
    ("main loop", r"QEventLoop::exec|QEventDispatcherUNIX::processEvents|QEventDispatcherGlib::processEvents|"
                  r"g_main_context_iteration"),
    ("waiting in poll", r"^(__)?(poll|ppoll)$|g_main_context_poll|qt_safe_poll|do_sys_poll"),
    ("posted events", r"QCoreApplicationPrivate::sendPostedEvents|postEventSourceDispatch"),
    ("socket notifiers", r"QSocketNotifier::event|socketNotifierSourceDispatch|QSocketNotifier::activated"),
    ("timers", r"QTimerInfoList::activateTimers|timerSourceDispatch|QTimer::timerEvent"),
    ("relay: socket to radio", r"sock_DataArrival|MSComm::setOutput"),
    ("relay: radio to socket", r"HandleInput|RadioLink::MSComm1_OnComm|MSComm::Input"),
    ("accessibility bridge", r"QAccessible::updateAccessibility|QSpiAccessibleBridge|AtSpiAdaptor|"
                             r"QAccessibleCache|QAccessibleTextUpdateEvent|QAccessibleEvent"),
    ("D-Bus", r"QDBusConnection|QDBusConnectionPrivate|dbus_connection|QDBusMessage"),
    ("monitor text", r"TextBox::|QPlainTextEdit|QTextDocument|QTextCursor|QTextLayout|QTextEngine"),
    ("drawing", r"QWidgetRepaintManager|QWidget::repaint|QWidgetPrivate::drawWidget|QPainter::|"
                r"QRasterPaintEngine|QBackingStore::flush|qt_flush"),
]


def context_switches(pid):
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as f:
                for row in f:
                    if row.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(row.split()[1])
        except OSError:
            pass
    return total


def start_display_and_bus(accessibility):
    """An X server and a session bus of our own, each a direct child (so that each ends with
    this script), and the environment that points the program at them."""
    xvfb = harness.Child("Xvfb", ["Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                         stdin=False)
    display = xvfb.next_line(20)
    bus = harness.Child("dbus-daemon", ["dbus-daemon", "--session", "--nofork", "--print-address=1"], stdin=False)
    address = bus.next_line(20)
    bus.address = address
    if not display or not address:
        raise RuntimeError(f"no X server ({display!r}) or session bus ({address!r})")
    env = {"QT_QPA_PLATFORM": "xcb", "DISPLAY": ":" + display, "DBUS_SESSION_BUS_ADDRESS": address}
    helpers = [xvfb, bus]
    if accessibility:
        # The program's bridge looks for an accessibility bus that runs already: start it (the
        # session bus does, on the first question), then switch the bridge on, as a desktop with
        # assistive technologies enabled would.
        answer = subprocess.run(["dbus-send", "--session", "--print-reply=literal", "--dest=org.a11y.Bus",
                                 "/org/a11y/bus", "org.a11y.Bus.GetAddress"],
                                env={**os.environ, "DBUS_SESSION_BUS_ADDRESS": address},
                                capture_output=True, text=True, timeout=20)
        a11y_bus = answer.stdout.strip()
        if answer.returncode != 0 or not a11y_bus:
            raise RuntimeError(f"no accessibility bus: {answer.stderr.strip()}")
        env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
    return env, helpers


def start_relay(args, device, port):
    """The relay, and what was started for it."""
    if args.relay == "headless":
        child = harness.start_serverd(args.build, device, port)
        return child, []
    env, helpers = {"QT_QPA_PLATFORM": "offscreen"}, []
    if args.platform == "xcb":
        env, helpers = start_display_and_bus(args.accessibility)
    child = harness.Child("desktop", [os.path.join(args.build, "bench/quarrow-bench-desktop"), "--port", device,
                                      "--tcp-port", str(port), "--listen", "127.0.0.1"], env=env, stdin=False)
    child.wait_for(lambda l: l == "ready", 30)
    return child, helpers


def summarize(report_text):
    """Parts' shares and the costliest functions from `perf report --children` text."""
    rows = []
    for line in report_text.splitlines():
        m = re.match(r"\s*([\d.]+)%\s+([\d.]+)%\s+(\S+)\s+\[([.k])\]\s+(.*)$", line)
        if m:
            rows.append((float(m.group(1)), float(m.group(2)), m.group(3), m.group(4), m.group(5).strip()))
    parts = []
    for name, pattern in PARTS:
        matching = [r for r in rows if re.search(pattern, r[4])]
        best = max(matching, key=lambda r: r[0]) if matching else None
        parts.append((name, best[0] if best else 0.0, best[4] if best else "-"))
    kernel_self = sum(r[1] for r in rows if r[3] == "k")
    top = sorted(rows, key=lambda r: r[1], reverse=True)[:25]
    return parts, kernel_self, top


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(harness.ROOT, "build"))
    parser.add_argument("--relay", choices=("desktop", "headless"), default="desktop")
    parser.add_argument("--platform", choices=("offscreen", "xcb"), default="offscreen")
    parser.add_argument("--accessibility", action="store_true", help="switch the AT-SPI bridge on (xcb only)")
    parser.add_argument("--full", action="store_true", help="8 MB of radio output first")
    parser.add_argument("--round-trips", type=int, default=50000)
    parser.add_argument("--frequency", type=int, default=2000, help="samples per second")
    parser.add_argument("--call-graph", default="dwarf,16384",
                        help="perf's unwinding: dwarf (Debian's Qt has no frame pointers) or fp")
    parser.add_argument("--results", default=os.path.join(harness.ROOT, "bench/results"))
    args = parser.parse_args()
    if args.accessibility and args.platform != "xcb":
        parser.error("the accessibility bridge exists only with --platform xcb")

    os.makedirs(args.results, exist_ok=True)
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    label = args.relay if args.relay == "headless" else \
        f"desktop-{args.platform}{'-a11y' if args.accessibility else ''}{'-full' if args.full else ''}"
    data = os.path.join(args.results, f"profile-{label}-{stamp}.perf.data")

    wake = harness.CpuWakeLatency()
    tool = harness.SimTool(args.build)
    relay = perf = None
    helpers = []
    measured = {}
    try:
        port = harness.free_port()
        relay, helpers = start_relay(args, tool.path, port)
        pid = relay.pid
        tool.command("echo on")

        def on_sync(name):
            nonlocal perf
            if name == "fill":
                tool.write(f"fill {FILL_BYTES} 256 20\n")
            elif name == "start":
                measured["cpu"] = harness.cpu_seconds(pid)
                measured["switches"] = context_switches(pid)
                perf = subprocess.Popen(["perf", "record", "-q", "-F", str(args.frequency), "--call-graph",
                                         args.call_graph, "-p", str(pid), "-o", data],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                        preexec_fn=harness._die_with_parent)
                time.sleep(1.0)  # perf attaches to every thread before the round trips begin
                measured["started"] = time.monotonic()
            elif name == "stop":
                measured["seconds"] = time.monotonic() - measured["started"]
                measured["cpu"] = harness.cpu_seconds(pid) - measured["cpu"]
                measured["switches"] = context_switches(pid) - measured["switches"]
                perf.send_signal(signal.SIGINT)
                perf.wait(timeout=120)

        steps = ["connect"] + (["sync:fill", f"fill:{FILL_BYTES}"] if args.full else []) + \
                ["sync:start", f"latency:{args.round_trips}", "sync:stop", "close"]
        client = harness.BenchClient(args.build, port, steps, on_sync=on_sync, timeout=300)
        latency = client.step("latency") or {}
        if client.exit_code != 0 or perf is None or perf.returncode not in (0, -signal.SIGINT, 128 + signal.SIGINT):
            print(f"profile failed: client exit {client.exit_code}; perf exit {perf and perf.returncode}: "
                  f"perf: {perf and perf.stderr.read().strip()}", file=sys.stderr)
            return 1
    finally:
        if perf and perf.poll() is None:
            perf.kill()
            perf.wait()
        if relay:
            relay.terminate()
        # What the session bus started on demand (the accessibility bus and its registry) ends
        # with it, a few seconds later.
        started_by_bus = [p for h in helpers if h.name == "dbus-daemon"
                          for p in harness.processes_with_environment(h.address) if p != h.pid]
        for helper in reversed(helpers):
            helper.terminate()
        harness.end_processes(started_by_bus)
        tool.terminate()
        wake.close()

    report = subprocess.run(["perf", "report", "-i", data, "--stdio", "--children", "--sort", "dso,symbol",
                             "-g", "none", "--percent-limit", "0.3"],
                            capture_output=True, text=True, timeout=600).stdout
    samples = re.search(r"# Samples: (\S+)", report)
    parts, kernel_self, top = summarize(report)
    trips = latency.get("n", 0) + 20
    lines = [f"Profile of {label}, {datetime.datetime.now().isoformat(timespec='seconds')}: {trips} round trips of "
             f"\"fa;\" back to back, median {latency.get('median_us', 0):.1f} us, p99 {latency.get('p99_us', 0):.1f} us",
             f"CPU wake-up latency: {wake.state}; machine: {harness.machine_note()}",
             f"per round trip: {measured['cpu'] / trips * 1e6:.1f} us of the relay's CPU time, "
             f"{measured['switches'] / trips:.2f} context switches; {samples.group(1) if samples else '?'} samples "
             f"in {measured['seconds']:.1f} s (perf itself slows the relay: compare the bench's round trips)",
             "", "Share of all samples under each part of the path (inclusive; parts overlap):"]
    for name, share, symbol in parts:
        lines.append(f"  {name:<24}{share:6.1f} %   {symbol[:90]}")
    lines.append(f"  {'kernel (self)':<24}{kernel_self:6.1f} %")
    lines += ["", "Costliest functions by their own samples:", f"  {'self':>6}  {'inclusive':>9}  object / function"]
    for children, self_share, dso, _kind, symbol in top:
        lines.append(f"  {self_share:5.1f}%  {children:8.1f}%  {dso} {symbol[:100]}")
    lines += ["", f"perf data: {data}", f"  perf report -i {data} --children   (call chains: -g caller)"]
    text = "\n".join(line.rstrip() for line in lines)
    print(text)
    with open(os.path.join(args.results, f"profile-{label}-{stamp}.txt"), "w") as f:
        f.write(text + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
