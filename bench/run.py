"""Runs every bench file's rows and prints one table (make bench).

    python bench/run.py                 every bench_*.py here
    python bench/run.py rest egress     only the files whose name holds one of these
"""

from __future__ import annotations

import importlib
import sys
import time
from pathlib import Path

from _harness import collect, format_table, measure


def main(arguments: list[str]) -> int:
    here = Path(__file__).resolve().parent
    files = sorted(here.glob("bench_*.py"))
    if arguments:
        files = [f for f in files if any(word in f.stem for word in arguments)]
    sections = []
    started = time.perf_counter()
    for path in files:
        module = importlib.import_module(path.stem)
        title = getattr(module, "TITLE", path.stem)
        print(f"measuring {title} ...", file=sys.stderr, flush=True)
        sections.append((title, measure(collect(title, module.rows))))
    print(format_table(sections))
    print(f"\n{len(files)} files in {time.perf_counter() - started:.0f} s; ratio = peer time / our time, "
          "medians of interleaved rounds", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
