#!/usr/bin/env python3
"""One client's round trip through quarrow-serverd in shared mode (--clients 2) against the
default mode, side by side: each service in front of a simulated radio of its own (echoing), and
quarrow-bench-client taking round trips on both connections in turns (its pair step), so that a
slow moment of the machine falls on both. Prints each run's medians and p99s and the ratio
shared / default; ends every process it started."""
import argparse
import json
import os
import socket
import subprocess
import sys
import time

BUILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build")
SERVICE = os.path.join(BUILD, "src", "quarrow-serverd")
SIM = os.path.join(BUILD, "tools", "sim-radio", "quarrow-sim-radio")
CLIENT = os.path.join(BUILD, "bench", "quarrow-bench-client")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(process, text, timeout=15):
    seen = b""
    deadline = time.time() + timeout
    os.set_blocking(process.stderr.fileno(), False)
    while time.time() < deadline:
        chunk = process.stderr.read()
        if chunk:
            seen += chunk
            if text in seen:
                return True
        time.sleep(0.05)
    sys.stderr.write(seen.decode(errors="replace"))
    return False


def relay(extra, processes):
    sim = subprocess.Popen([SIM], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    processes.append(sim)
    device = sim.stdout.readline().strip()
    port = free_port()
    service = subprocess.Popen([SERVICE, "--port", device, "--tcp-port", str(port), "--listen",
                                "127.0.0.1"] + extra, stderr=subprocess.PIPE)
    processes.append(service)
    if not wait_for(service, b"K3 Connected"):
        raise SystemExit("the service did not verify the radio")
    # Echo from now on: the verification needed real answers.
    sim.stdin.write("echo on\n")
    sim.stdin.flush()
    sim.stdout.readline()
    return port


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--count", type=int, default=10000)
    args = parser.parse_args()
    processes = []
    try:
        default_port = relay([], processes)
        shared_port = relay(["--clients", "2"], processes)
        print(f"{'run':>4} {'mode':>8} {'default med':>12} {'shared med':>11} {'ratio':>6} "
              f"{'default p99':>12} {'shared p99':>11}")
        ratios = {"back to back": [], "spaced 1 ms": []}
        for run in range(1, args.runs + 1):
            steps = ["connect", f"pair:{shared_port}:{args.count}:50",
                     f"pair:{shared_port}:{args.count // 2}:1:1000", "close"]
            out = subprocess.run([CLIENT, "--host", "127.0.0.1", "--port", str(default_port)]
                                 + steps, capture_output=True, text=True, timeout=600).stdout
            pairs = [json.loads(line) for line in out.splitlines() if '"pair"' in line]
            for mode, pair in zip(ratios, pairs):
                ratio = pair["b_median_us"] / pair["a_median_us"]
                ratios[mode].append(ratio)
                print(f"{run:>4} {mode:>12} {pair['a_median_us']:>8.1f} us {pair['b_median_us']:>8.1f} us "
                      f"{ratio:>6.3f} {pair['a_p99_us']:>9.1f} us {pair['b_p99_us']:>8.1f} us")
        for mode, values in ratios.items():
            values.sort()
            print(f"{mode}: median ratio shared/default {values[len(values) // 2]:.3f} "
                  f"(runs: {', '.join(f'{v:.3f}' for v in values)})")
    finally:
        for process in reversed(processes):
            process.terminate()
            try:
                process.wait(5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


if __name__ == "__main__":
    main()
