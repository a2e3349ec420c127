"""Runs every fuzz target for a bounded time and says what each one found.

usage: run.py [--seconds S] [--adversarial-seconds S] [--only NAME ...]

The atheris targets under targets/ each run in a process of their own with
libFuzzer's limits (time per input, resident memory), their corpus kept
under build/fuzz/corpus and seeded from seeds/; a crashing input is saved
under build/fuzz/artifacts. Then the adversarial harness runs each of its
scenarios. The environment (the sanitizer build and its preloads) comes from
the Makefile. Exits non-zero when anything was found.
"""

from __future__ import annotations

import argparse
import pathlib
import re
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
WORK = ROOT / "build" / "fuzz"
TARGETS = sorted(p.stem for p in (HERE / "targets").glob("*.py") if p.stem != "common")


def run_target(name: str, seconds: float) -> tuple[int, str]:
    corpus = WORK / "corpus" / name
    artifacts = WORK / "artifacts"
    corpus.mkdir(parents=True, exist_ok=True)
    artifacts.mkdir(parents=True, exist_ok=True)
    command = [
        sys.executable, str(HERE / "targets" / f"{name}.py"),
        f"-max_total_time={max(1, round(seconds))}", "-timeout=20", "-rss_limit_mb=4096", "-max_len=4096",
        "-print_final_stats=1", f"-artifact_prefix={artifacts}/{name}-", str(corpus),
    ]
    seeds = HERE / "seeds" / name
    if seeds.is_dir():
        command.append(str(seeds))
    # Start-up under the sanitizers (imports, coverage instrumentation) is
    # slow, so the wall-clock bound is generous; libFuzzer keeps to its own.
    result = subprocess.run(command, capture_output=True, text=True, errors="replace",
                            timeout=seconds + 300, cwd=HERE / "targets")
    output = result.stdout + result.stderr
    executed = re.findall(r"stat::number_of_executed_units: (\d+)", output)
    runs = int(executed[-1]) if executed else 0
    if result.returncode == 0:
        return runs, "nothing"
    (WORK / f"{name}.log").write_text(output)
    crash = re.findall(r"(?:Test unit written to|artifact_prefix.*?|saved as) (\S+)", output)
    summary = next((line for line in output.splitlines() if "ERROR:" in line or "Uncaught Python exception" in line),
                   f"exit status {result.returncode}")
    return runs, f"FOUND: {summary.strip()} (input {crash[-1] if crash else '?'}, log {WORK / (name + '.log')})"


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=60.0, help="per atheris target")
    parser.add_argument("--adversarial-seconds", type=float, default=None, help="per scenario (default: --seconds)")
    parser.add_argument("--only", nargs="*", default=None)
    options = parser.parse_args()
    found = False
    for name in TARGETS:
        if options.only and name not in options.only:
            continue
        started = time.monotonic()
        runs, outcome = run_target(name, options.seconds)
        found |= outcome != "nothing"
        print(f"atheris {name}: {runs} executions in {time.monotonic() - started:.0f} s, found {outcome}", flush=True)
    if not options.only or "adversarial" in options.only:
        seconds = options.adversarial_seconds if options.adversarial_seconds is not None else options.seconds
        result = subprocess.run([sys.executable, str(HERE / "adversarial.py"), "--seconds", str(seconds)])
        if result.returncode != 0:
            found = True
            print(f"adversarial: FOUND (exit status {result.returncode}); its seed is printed above", flush=True)
    sys.exit(1 if found else 0)


if __name__ == "__main__":
    main()
