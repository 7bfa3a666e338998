"""Runs the benchmark scenarios: `python -m bench [--small] [scenario ...]`."""

from __future__ import annotations

import argparse
import platform
import sys

from bench.scenarios import SCENARIOS


def main() -> int:
    parser = argparse.ArgumentParser(prog="python -m bench")
    parser.add_argument("scenarios", nargs="*", help=f"any of {', '.join(SCENARIOS)}")
    parser.add_argument("--small", action="store_true",
                        help="graphs a hundred times smaller, for a quick check")
    args = parser.parse_args()
    unknown = [s for s in args.scenarios if s not in SCENARIOS]
    if unknown:
        parser.error(f"unknown scenario(s): {', '.join(unknown)}")
    print(f"machine: {platform.machine()}, {platform.processor() or 'cpu'}, "
          f"Python {platform.python_version()}\n")
    for name in args.scenarios or SCENARIOS:
        for table in SCENARIOS[name](small=args.small):
            print(table.render())
            sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
