#!/usr/bin/env python3
"""Checks that the alerting rules and the dashboard name only series the server exports.

    check_series.py SCRAPE RULES DASHBOARD

SCRAPE is a /metrics page of the server (Prometheus' text format); every series named by
an expression of RULES (Prometheus rule groups, YAML) or of DASHBOARD (Grafana JSON: its
panels' targets and its query variables) must be a sample name of it (histograms' _bucket,
_sum and _count included), or `up`, which Prometheus adds for every target it scrapes.
With promtool on PATH, the dashboard's expressions (Grafana's variables replaced) are also
checked as PromQL. Prints each problem; exit status 1 when there is one.
"""
import json
import re
import shutil
import subprocess
import sys
import tempfile

import yaml
from prometheus_client.parser import text_string_to_metric_families

# Names that read like series but are PromQL's own words.
KEYWORDS = {
    "and", "or", "unless", "bool", "by", "without", "on", "ignoring", "group_left",
    "group_right", "offset", "inf", "nan",
    # aggregation operators, which may be followed by `by (...)` before their parenthesis
    "sum", "min", "max", "avg", "group", "stddev", "stdvar", "count", "count_values",
    "bottomk", "topk", "quantile",
}
# Series Prometheus itself adds to each scraped target.
PROMETHEUS_SERIES = {"up"}
# What Grafana puts into expressions before it sends them, for the PromQL check.
GRAFANA_VARIABLES = {"__rate_interval": "1m", "__interval": "1m", "__range": "1h", "instance": ".*"}


def series_names(expr):
    """The series an expression names: its identifiers that are no function, keyword,
    label, string, duration or Grafana variable."""
    s = re.sub(r"\$\{?\w+\}?", " ", expr)
    s = re.sub(r'"(?:[^"\\]|\\.)*"|\'(?:[^\'\\]|\\.)*\'|`[^`]*`', '""', s)
    s = re.sub(r"\{[^}]*\}", " ", s)
    s = re.sub(r"\[[^\]]*\]", " ", s)
    s = re.sub(r"\b(?:by|without|on|ignoring|group_left|group_right)\s*\([^)]*\)", " ", s)
    s = re.sub(r"\boffset\s+\S+", " ", s)
    names = set()
    for m in re.finditer(r"(?<![\w.])[A-Za-z_:][\w:]*", s):
        word = m.group(0)
        if word.lower() in KEYWORDS or re.match(r"\s*\(", s[m.end():]):
            continue
        names.add(word)
    return names


def rule_expressions(path):
    with open(path, encoding="utf-8") as f:
        groups = yaml.safe_load(f)["groups"]
    for group in groups:
        for rule in group["rules"]:
            yield "rule " + rule.get("alert", rule.get("record", "?")), rule["expr"]


def dashboard_expressions(path):
    with open(path, encoding="utf-8") as f:
        dashboard = json.load(f)

    def panels(items):
        for p in items:
            yield p
            yield from panels(p.get("panels", []))

    for p in panels(dashboard.get("panels", [])):
        for t in p.get("targets", []):
            if t.get("expr"):
                yield "panel " + repr(p.get("title", "?")), t["expr"]
    for v in dashboard.get("templating", {}).get("list", []):
        if v.get("type") != "query":
            continue
        query = v.get("query")
        query = query.get("query", "") if isinstance(query, dict) else query or ""
        m = re.fullmatch(r"\s*label_values\((.*),\s*\w+\s*\)\s*", query) or re.fullmatch(
            r"\s*query_result\((.*)\)\s*", query)
        if m:
            yield "variable " + v["name"], m.group(1)


def promql_problems(expressions):
    """promtool's verdict on the expressions, as recording rules of a file of their own (its
    messages number them from 1, in the order printed)."""
    promtool = shutil.which("promtool")
    if not promtool:
        return []
    rules = []
    for where, expr in expressions:
        for name, value in GRAFANA_VARIABLES.items():
            expr = re.sub(r"\$\{?" + name + r"\}?(?!\w)", value, expr)
        rules.append({"record": "dashboard:expr", "expr": expr, "labels": {"where": where}})
    with tempfile.NamedTemporaryFile("w", suffix=".yml") as f:
        yaml.safe_dump({"groups": [{"name": "dashboard", "rules": rules}]}, f)
        f.flush()
        r = subprocess.run([promtool, "check", "rules", f.name], capture_output=True, text=True)
    if r.returncode == 0:
        return []
    listed = "".join(f"\n  {i}: {rule['labels']['where']}: {rule['expr']}"
                     for i, rule in enumerate(rules, 1))
    return [f"not PromQL:\n{r.stdout}{r.stderr}{listed}"]


def main(scrape, rules, dashboard):
    with open(scrape, encoding="utf-8") as f:
        exported = {s.name for family in text_string_to_metric_families(f.read())
                    for s in family.samples}
    exported |= PROMETHEUS_SERIES
    problems = []
    expressions = list(rule_expressions(rules)) + list(dashboard_expressions(dashboard))
    if not expressions:
        problems.append("no expressions found")
    for where, expr in expressions:
        names = series_names(expr)
        if not names:
            problems.append(f"{where}: names no series: {expr}")
        for name in sorted(names - exported):
            problems.append(f"{where}: {name} is not exported: {expr}")
    problems += promql_problems([e for e in expressions if not e[0].startswith("rule ")])
    for p in problems:
        print(p)
    print(f"{len(expressions)} expressions, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
