"""Seeds for the device sheet fuzzer: the answers of the two recorded TVs the
unit tests use (a Wi-Fi one and a wired one), one record per query."""
import json
import os
import sys

out = sys.argv[1]
data = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data")
for name in ("details_wifi_tv", "details_wired_tv"):
    with open(os.path.join(data, name + ".json"), encoding="utf-8") as f:
        doc = json.load(f)
    records = []
    for a in doc["answers"]:
        if a.get("exit", 0) != 0:
            continue
        records.append(" ".join(a["q"]).encode() + b"\x1f" + a.get("out", "").encode())
    with open(os.path.join(out, name), "wb") as f:
        f.write(b"\x1e".join(records))
