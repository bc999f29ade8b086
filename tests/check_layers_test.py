#!/usr/bin/env python3
"""tools/check_layers on small trees: the allowed includes pass, every kind of break fails."""
import os
import subprocess
import sys
import tempfile

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "check_layers")
README = """# fixture

## Layout

- `high/` may include `low/`: the upper folder.
- `low/` may include nothing: the lower folder.

## Building
- `other/` may include `high/`: outside the layout section, so no line of it.
"""

# (name, files of the tree, expected exit status, a text the report must hold)
CASES = [
    ("down and within", {"high/a.cpp": '#include "low/b.h"\n#include "high/a.h"\n', "high/a.h": "",
                         "low/b.h": "#include <vector>\n"}, 0, "every include follows the layout"),
    ("back up", {"high/a.h": "", "low/b.cpp": '#include "high/a.h"\n'}, 1,
     "low/b.cpp: includes high/, which low/ may not include"),
    ("indented include", {"high/a.h": "", "low/b.h": '#if 1\n  #  include "high/a.h"\n#endif\n'}, 1,
     "low/b.h: includes high/"),
    ("folder without a line", {"other/c.cpp": ""}, 1, "other/c.cpp: folder other/ has no layout line"),
    ("include of an unlisted folder", {"high/a.cpp": '#include "other/c.h"\n'}, 1,
     "includes other/, which has no layout line"),
]


def run_case(files):
    with tempfile.TemporaryDirectory() as root:
        with open(os.path.join(root, "README.md"), "w") as f:
            f.write(README)
        for name, text in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(name)), exist_ok=True)
            with open(os.path.join(root, name), "w") as f:
                f.write(text)
        return subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)


def run_cases(cases, run_case):
    """Runs each case through run_case; 1 when one ended with another status or without its text."""
    failures = 0
    for name, inputs, status, text in cases:
        result = run_case(inputs)
        if result.returncode != status or text not in result.stdout:
            print(f"FAIL {name}: status {result.returncode}, expected {status} with {text!r}; output:\n{result.stdout}")
            failures += 1
    return 1 if failures else 0


def main():
    return run_cases(CASES, run_case)


if __name__ == "__main__":
    sys.exit(main())
