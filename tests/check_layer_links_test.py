#!/usr/bin/env python3
"""tools/check_layer_links on small libraries: calls down and out pass, a call up fails."""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layers_test  # noqa: E402

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "check_layer_links")
README = """# fixture

## Layout

- `high/` may include `low/`: the upper folder.
- `low/` may include nothing: the lower folder.
"""

# (name, source of each layer's library, expected exit status, a text the report must hold)
CASES = [
    ("down and out", {"high": "int low_value(); int high_value() { return low_value() + 1; }",
                      "low": "#include <cstdio>\nint low_value() { return std::puts(\"x\"); }"},
     0, "every layer's library links only to the layers below it"),
    ("back up", {"high": "int high_value() { return 1; }",
                 "low": "int high_value(); int low_value() { return high_value(); }"},
     1, "low/ needs _Z10high_valuev, which only high/ defines"),
]


def run_case(sources):
    with tempfile.TemporaryDirectory() as root:
        with open(os.path.join(root, "README.md"), "w") as f:
            f.write(README)
        for layer, text in sources.items():
            source = os.path.join(root, f"{layer}.cpp")
            with open(source, "w") as f:
                f.write(text)
            objects = os.path.join(root, f"{layer}.o")
            subprocess.run(["c++", "-c", source, "-o", objects], check=True)
            subprocess.run(["ar", "rcs", os.path.join(root, f"libfixture_{layer}.a"), objects], check=True)
        return subprocess.run([sys.executable, CHECK, root, "libfixture_", root], capture_output=True, text=True)


def main():
    return check_layers_test.run_cases(CASES, run_case)


if __name__ == "__main__":
    sys.exit(main())
