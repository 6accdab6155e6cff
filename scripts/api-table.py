#!/usr/bin/env python3
# Writes the route table of docs/api.md from docs/openapi.yaml, between the
# lines "<!-- routes: ... -->" and "<!-- end of routes -->".
#   api-table.py           rewrite docs/api.md
#   api-table.py --check   exit 1 when docs/api.md's table is not what the YAML gives
import pathlib
import sys

import yaml

root = pathlib.Path(__file__).resolve().parents[1]
doc = yaml.safe_load((root / "docs/openapi.yaml").read_text(encoding="utf-8"))
methods = ["get", "put", "post", "delete", "patch"]
names = {"sessionCookie": "session", "bearerToken": "token"}


def auth(op):
    security = op.get("security", doc.get("security", []))
    if not security:
        return "none"
    return ", ".join(names.get(k, k) for s in security for k in s)


def table():
    lines = ["| method | path | what it does | sign-in | statuses |", "|---|---|---|---|---|"]
    for path, item in doc["paths"].items():
        for method in methods:
            if method not in item:
                continue
            op = item[method]
            statuses = " ".join(sorted(str(s) for s in op.get("responses", {})))
            summary = op.get("summary", "").replace("|", "\\|")
            lines.append(f"| {method.upper()} | `{path}` | {summary} | {auth(op)} | {statuses} |")
    return "\n".join(lines) + "\n"


page_path = root / "docs/api.md"
page = page_path.read_text(encoding="utf-8")
start = page.index("<!-- routes:")
start = page.index("\n", start) + 1
end = page.index("<!-- end of routes -->")
wanted = page[:start] + table() + page[end:]
if sys.argv[1:] == ["--check"]:
    if wanted != page:
        print("docs/api.md: the route table is not the one docs/openapi.yaml gives; run scripts/api-table.py")
        sys.exit(1)
    print("docs/api.md: the route table matches docs/openapi.yaml")
elif wanted != page:
    page_path.write_text(wanted, encoding="utf-8")
