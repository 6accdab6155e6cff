#!/usr/bin/env python3
# Every setting the service reads (a quoted upper-case name handed to one of
# foundation/config.cpp's readers) has a row in docs/configuration.md's
# table, and every row names a setting it reads.
import pathlib
import re
import sys

root = pathlib.Path(__file__).resolve().parents[2]
code = (root / "src/foundation/config.cpp").read_text(encoding="utf-8")
read = set(re.findall(r'\b(?:getEnv|getEnvInt|positiveCount|secondsSetting)\("([A-Z][A-Z0-9_]*)"', code))
page = (root / "docs/configuration.md").read_text(encoding="utf-8")
rows = set(re.findall(r"^\| `([A-Z][A-Z0-9_]*)` \|", page, re.M))
status = 0
if not read:
    print("settings_table: no setting found in src/foundation/config.cpp: has the way it reads them changed?")
    status = 1
for name in sorted(read - rows):
    print(f"settings_table: {name} is read by src/foundation/config.cpp but has no row in docs/configuration.md")
    status = 1
for name in sorted(rows - read):
    print(f"settings_table: docs/configuration.md has a row for {name}, which src/foundation/config.cpp does not read")
    status = 1
if status == 0:
    print(f"settings_table: all {len(read)} settings are in docs/configuration.md")
sys.exit(status)
