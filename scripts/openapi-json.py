#!/usr/bin/env python3
# Converts the API description (YAML) into the JSON the service serves at
# /api/openapi.json: openapi-json.py IN.yaml OUT.json
import json
import os
import sys

import yaml

source, out = sys.argv[1], sys.argv[2]
with open(source, encoding="utf-8") as f:
    doc = yaml.safe_load(f)
with open(out + ".tmp", "w", encoding="utf-8") as f:
    json.dump(doc, f, indent=2, ensure_ascii=False)
    f.write("\n")
os.replace(out + ".tmp", out)
