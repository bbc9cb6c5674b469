#!/usr/bin/env python3
"""The layer check finds each kind of arrow that runs back up, and passes a clean tree."""
import pathlib
import subprocess
import sys
import tempfile

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-layers.py"

CASES = [
    # (file, its text, what the check must say: None for nothing)
    ("src/core/radio/A.cpp", '#include "platform/MSComm.h"\n', None),
    ("src/window/A.cpp", '#include "core/station/Station.h"\n#include <QWidget>\n', None),
    ("src/window/A.cpp", '#include "core/relay/ClientServer.h"\n', "a part the station builds"),
    ("src/service/A.cpp", '#include "platform/Winsock.h"\n', "a part the station builds"),
    ("src/service/A.cpp", '#include "core/relay/ClientEvent.h"\n', None),
    ("src/core/radio/A.cpp", '#include "window/frmMain.h"\n', "core includes window/frmMain.h"),
    ("src/platform/A.h", '#include "core/radio/RadioLink.h"\n', "platform includes core/"),
    ("src/service/A.cpp", '#include "window/Startup.h"\n', "service includes window/"),
    ("src/window/A.cpp", '#include "service/Service.h"\n', "window includes service/"),
    ("src/sim/A.cpp", '#include "core/options/Options.h"\n', "sim includes core/"),
    ("src/core/A.cpp", "#include <QtWidgets/QMessageBox>\n", "a graphical header"),
    ("src/service/A.cpp", "#  include <QtGui>\n", "a graphical header"),
    ("src/tools/A.cpp", "int a;\n", "not in a layer folder"),
]


def main() -> int:
    failures = 0
    for file, text, expected in CASES:
        with tempfile.TemporaryDirectory() as root:
            path = pathlib.Path(root, file)
            path.parent.mkdir(parents=True)
            path.write_text(text)
            run = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)
            ok = (run.returncode == 0) if expected is None else (
                run.returncode == 1 and expected in run.stdout)
            if not ok:
                failures += 1
                print(f"FAIL {file}: {text.strip()!r} gave {run.returncode}: {run.stdout.strip()}")
    print(f"{len(CASES) - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
