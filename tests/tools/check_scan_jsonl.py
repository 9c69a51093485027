#!/usr/bin/env python3
"""Checks the JSON lines of `quorvik-image scan --jsonl` against the tool's
own single-file report: every line is one JSON object with file, file_size,
file_mtime_ns and error; for an input that could be read, the rest of the
object equals what `scan FILE --json` prints for that file. Usage:
check_scan_jsonl.py TOOL JSONL (run in the folder the scan ran in). Prints
what differs; exit 0 when everything agrees."""
import json
import subprocess
import sys

EXTRA = ("file", "file_size", "file_mtime_ns", "error")


def main():
    tool, path = sys.argv[1], sys.argv[2]
    bad = 0
    with open(path, "rb") as f:
        lines = f.read().split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    else:
        print("the output does not end with a line break")
        bad += 1
    for n, raw in enumerate(lines, 1):
        try:
            obj = json.loads(raw)
        except ValueError as e:
            print(f"line {n}: not JSON: {e}")
            bad += 1
            continue
        missing = [k for k in EXTRA if k not in obj]
        if missing:
            print(f"line {n}: without {missing}")
            bad += 1
            continue
        if obj["error"] is not None:
            if set(obj) != set(EXTRA) and "scan_version" not in obj:
                print(f"line {n}: an error line with other fields: {sorted(obj)}")
                bad += 1
            continue
        single = subprocess.run([tool, "scan", obj["file"], "--json"], capture_output=True)
        if single.returncode not in (0, 3):
            print(f"line {n}: scan {obj['file']} --json failed: {single.returncode}")
            bad += 1
            continue
        want = json.loads(single.stdout)
        got = {k: v for k, v in obj.items() if k not in EXTRA}
        if got != want:
            keys = sorted(k for k in set(got) | set(want) if got.get(k) != want.get(k))
            print(f"line {n}: {obj['file']}: differs from its --json in {keys}")
            bad += 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
