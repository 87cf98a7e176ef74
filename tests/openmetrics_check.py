#!/usr/bin/python3
"""Checks an OpenMetrics text with the strict parser of prometheus_client.

usage: openmetrics_check.py TEXT_FILE EXPECTED_JSON

The text must be valid UTF-8, spell every sample value as an OpenMetrics
number, and parse with
prometheus_client.openmetrics.parser.text_string_to_metric_families; the
families and samples read back must match EXPECTED_JSON:

  {"timestamp": null | [sec, nsec],      # carried by every sample
   "families": [{"name": ..., "type": ..., "help": ...,
                 "samples": [{"name": ..., "labels": {...}, "value": "1.5",
                              "le": "0.5", "le_exact": false}, ...]}, ...]}

Values and le bounds are strings for float() ("nan", "inf" included). Samples
are compared in any order within a family (the parser itself checks the order
of the buckets); families in order. A le is compared within 1e-5 relative
unless le_exact is set. Exit status 0 when everything matches, 1 on a
mismatch, 2 when the text does not parse.
"""
import json
import math
import re
import sys

from prometheus_client.openmetrics.parser import text_string_to_metric_families
from prometheus_client.samples import Timestamp


def same_value(got, want):
    got = float(got)
    if math.isnan(want):
        return math.isnan(got)
    return got == want


# A sample value as OpenMetrics spells numbers (case does not matter in its
# grammar). The python parser takes whatever float() takes, "-nan" included,
# which fails a whole scrape in Prometheus; so the values are checked here too.
NUMBER_RE = re.compile(r"^(?:[+-]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][+-]?[0-9]+)?"
                       r"|[+-]?(?:inf|infinity)|nan)$", re.IGNORECASE)


def bad_value_lines(text):
    bad = []
    for line in text.split("\n"):
        if not line or line.startswith("#"):
            continue
        rest = line[line.rindex("}") + 2:] if "{" in line else line[line.find(" ") + 1:]
        if not NUMBER_RE.match(rest.split(" ")[0]):
            bad.append(line)
    return bad


def sample_key(labels, le):
    return (sorted(labels.items()), -math.inf if le is None else le)


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[1], encoding="utf-8", errors="strict", newline="") as f:
        try:
            text = f.read()
        except UnicodeDecodeError as e:
            print(f"text is not UTF-8: {e}", file=sys.stderr)
            return 2
    with open(sys.argv[2], encoding="utf-8") as f:
        expected = json.load(f)

    try:
        families = list(text_string_to_metric_families(text))
    except Exception as e:  # the parser raises ValueError, and KeyError/IndexError on some inputs
        print(f"parse error: {type(e).__name__}: {e}", file=sys.stderr)
        return 2

    bad = bad_value_lines(text)
    if bad:
        print(f"values not spelled as OpenMetrics numbers: {bad}", file=sys.stderr)
        return 2

    errors = []
    want_ts = expected["timestamp"]
    want_ts = None if want_ts is None else Timestamp(want_ts[0], want_ts[1])
    want_families = expected["families"]
    if [f.name for f in families] != [f["name"] for f in want_families]:
        errors.append(f"families {[f.name for f in families]} != {[f['name'] for f in want_families]}")
    for got, want in zip(families, want_families):
        where = want["name"]
        if got.type != want["type"]:
            errors.append(f"{where}: type {got.type!r} != {want['type']!r}")
        if got.documentation != want["help"]:
            errors.append(f"{where}: help {got.documentation!r} != {want['help']!r}")
        got_samples = []
        for s in got.samples:
            labels = dict(s.labels)
            le = labels.pop("le", None)
            got_samples.append((s.name, labels, None if le is None else float(le), s.value, s.timestamp))
        want_samples = []
        for s in want["samples"]:
            le = s.get("le")
            want_samples.append((s["name"], s["labels"], None if le is None else float(le), float(s["value"]),
                                 bool(s.get("le_exact", False))))
        if len(got_samples) != len(want_samples):
            errors.append(f"{where}: {len(got_samples)} samples, want {len(want_samples)}")
            continue
        got_samples.sort(key=lambda s: (s[0],) + sample_key(s[1], s[2]))
        want_samples.sort(key=lambda s: (s[0],) + sample_key(s[1], s[2]))
        for g, w in zip(got_samples, want_samples):
            name, labels, le, value, ts = g
            wname, wlabels, wle, wvalue, le_exact = w
            tag = f"{where}: {name}{labels} le={le}"
            if name != wname or labels != wlabels:
                errors.append(f"{tag}: want {wname}{wlabels}")
                continue
            if (le is None) != (wle is None):
                errors.append(f"{tag}: le {le} != {wle}")
            elif le is not None:
                if math.isinf(wle) or le_exact:
                    ok = le == wle
                else:
                    ok = math.isclose(le, wle, rel_tol=1e-5)
                if not ok:
                    errors.append(f"{tag}: le {le!r} != {wle!r}{' (exact)' if le_exact else ''}")
            if not same_value(value, wvalue):
                errors.append(f"{tag}: value {value!r} != {wvalue!r}")
            if ts != want_ts:
                errors.append(f"{tag}: timestamp {ts!r} != {want_ts!r}")

    for e in errors:
        print(e, file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
