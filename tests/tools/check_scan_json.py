#!/usr/bin/env python3
"""Checks a `quorvik-image scan --json` report against the fields docs/scan.md
documents: every object has exactly the documented fields, each of the
documented type. Usage: check_scan_json.py DOC JSON. Exit 0 when it holds."""
import json
import re
import sys

KINDS = {
    "integer": lambda v: isinstance(v, int) and not isinstance(v, bool),
    "number": lambda v: isinstance(v, (int, float)) and not isinstance(v, bool),
    "string": lambda v: isinstance(v, str),
    "boolean": lambda v: isinstance(v, bool),
    "array": lambda v: isinstance(v, list),
    "object": lambda v: isinstance(v, dict),
}


def documented(doc):
    """{section: {field: (type, nullable)}} from the tables after '## JSON'."""
    tables, section = {}, None
    text = doc.split("\n## JSON", 1)[1]
    for line in text.splitlines():
        m = re.match(r"^### (.+)$", line)
        if m:
            section = m.group(1).strip().lower()
            tables[section] = {}
            continue
        m = re.match(r"^\| `([a-z0-9_]+)` \| ([a-z ]+) \| (.*)\|$", line)
        if m and section:
            kind = m.group(2).strip()
            nullable = kind.endswith(" or null")
            # A field only some options add is left out without them.
            optional = m.group(3).strip().startswith("only with `--")
            tables[section][m.group(1)] = (kind.replace(" or null", ""), nullable, optional)
    return tables


def check(obj, fields, where, errors):
    required = {n for n, (_, _, optional) in fields.items() if not optional}
    if not required <= set(obj) or not set(obj) <= set(fields):
        differ = (set(obj) ^ set(fields)) - (set(fields) - required)
        errors.append(f"{where}: fields {sorted(differ)} differ from the docs")
    for name, (kind, nullable, _) in fields.items():
        if name not in obj:
            continue
        v = obj[name]
        if v is None and nullable:
            continue
        if not KINDS[kind](v):
            errors.append(f"{where}.{name}: {v!r} is not {kind}")


def main():
    doc = open(sys.argv[1], encoding="utf-8").read()
    report = json.load(open(sys.argv[2], encoding="utf-8"))
    t = documented(doc)
    errors = []
    check(report, t["top level"], "report", errors)
    check(report["totals"], t["totals"], "totals", errors)
    if isinstance(report.get("layout"), dict):
        check(report["layout"], t["layout"], "layout", errors)
    for k, s in enumerate(report.get("damaged_sectors") or []):
        check(s, t["damaged sector"], f"damaged_sectors[{k}]", errors)
    for i, track in enumerate(report["tracks"]):
        check(track, t["track"], f"tracks[{i}]", errors)
        for key in ("weak_areas", "no_flux_areas"):
            for k, w in enumerate(track[key]):
                check(w, t["weak area"], f"tracks[{i}].{key}[{k}]", errors)
        for k, s in enumerate(track["sectors"]):
            check(s, t["sector"], f"tracks[{i}].sectors[{k}]", errors)
    flux = report.get("flux")
    if flux is not None:
        check(flux, t["flux"], "flux", errors)
        for i, track in enumerate(flux["tracks"]):
            where = f"flux.tracks[{i}]"
            check(track, t["flux track"], where, errors)
            for k, w in enumerate(track["windows"]):
                check(w, t["flux window"], f"{where}.windows[{k}]", errors)
            peaks = [(f"{where}.peaks", track["peaks"])]
            for r, rev in enumerate(track["revolutions"]):
                check(rev, t["flux revolution"], f"{where}.revolutions[{r}]", errors)
                peaks.append((f"{where}.revolutions[{r}].peaks", rev["peaks"]))
                for k, p in enumerate(rev["irregular_places"]):
                    check(p, t["irregular place"],
                          f"{where}.revolutions[{r}].irregular_places[{k}]", errors)
            for name, items in peaks:
                for k, p in enumerate(items):
                    check(p, t["flux peak"], f"{name}[{k}]", errors)
    for e in errors[:20]:
        print(e)
    print(f"{len(report['tracks'])} tracks checked, {len(errors)} problems")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
