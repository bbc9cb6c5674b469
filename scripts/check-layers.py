#!/usr/bin/env python3
"""Fails when an include in src/ runs against the layers.

Calls go one way: service and window use core, sim and platform; core uses platform; sim uses
platform; platform uses nothing of ours. Below the window no Qt Gui or Widgets header is named.
The faces name none of the parts the station builds (relays, sockets, local ports).
Usage: check-layers.py [REPOSITORY]   (default: the repository this script is in)
"""
import pathlib
import re
import sys

# The folders of src/ that each layer may include, itself included.
ALLOWED = {
    "platform": {"platform"},
    "core": {"core", "platform"},
    "sim": {"sim", "platform"},
    "service": {"service", "core", "sim", "platform"},
    "window": {"window", "core", "sim", "platform"},
}
GRAPHICAL = re.compile(r"^Qt(Gui|Widgets)(/|$)")
# The station builds the relay and its sockets; a face asks it and never names their parts.
FACES = {"service", "window"}
STATION_PARTS = {
    "core/relay/ClientEnd.h",
    "core/relay/ClientServer.h",
    "core/relay/CommandRouter.h",
    "core/relay/SharedRelay.h",
    "platform/LocalPort.h",
    "platform/Winsock.h",
}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def check(root: pathlib.Path) -> list[str]:
    src = root / "src"
    problems = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in {".h", ".cpp", ".in"} or not path.is_file():
            continue
        layer = path.relative_to(src).parts[0]
        if layer not in ALLOWED:
            problems.append(f"{path.relative_to(root)}: not in a layer folder")
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            bracket, name = match.groups()
            where = f"{path.relative_to(root)}:{number}"
            target = name.split("/")[0]
            if bracket == '"' and target in ALLOWED and target not in ALLOWED[layer]:
                problems.append(f"{where}: {layer} includes {name} ({target} is not below it)")
            if layer in FACES and bracket == '"' and name in STATION_PARTS:
                problems.append(f"{where}: {layer} includes {name}, a part the station builds")
            if layer != "window" and bracket == "<" and GRAPHICAL.match(name):
                problems.append(f"{where}: {layer} includes <{name}>, a graphical header")
    return problems


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parents[1])
    problems = check(root.resolve())
    for problem in problems:
        print(problem)
    print("layers: " + ("%d arrow(s) against the layers" % len(problems) if problems else "ok"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
