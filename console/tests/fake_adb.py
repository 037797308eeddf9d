#!/usr/bin/python3
"""A stand-in for adb in tests: answers like Debian's adb from a scenario.

FAKE_ADB_SCENARIO names a JSON file: {"rules": [...], "default": {...}}.
A rule matches on "argv" (the whole argument list) or "prefix"; the first
matching rule with uses left answers: "stdout", "stderr", "exit" (default 0),
"pull_from" (copies that file to the last argument, as adb pull does),
"sleep" (seconds, before answering), "times" (how often the rule may answer),
"disable_self" (takes the execute bit off the program that "ADB" names, so
that the next step cannot start).
Every call is appended to FAKE_ADB_LOG as one JSON array per line.
"""
import fcntl
import json
import os
import shutil
import sys
import time

args = sys.argv[1:]
scenario_path = os.environ["FAKE_ADB_SCENARIO"]
with open(os.environ["FAKE_ADB_LOG"], "a") as log:
    fcntl.flock(log, fcntl.LOCK_EX)
    log.write(json.dumps(args) + "\n")

with open(scenario_path) as f:
    scenario = json.load(f)

state_path = scenario_path + ".uses"
with open(state_path, "a+") as st:
    fcntl.flock(st, fcntl.LOCK_EX)
    st.seek(0)
    text = st.read()
    uses = json.loads(text) if text else {}
    answer = None
    for i, rule in enumerate(scenario.get("rules", [])):
        if "argv" in rule and rule["argv"] != args:
            continue
        if "prefix" in rule and args[: len(rule["prefix"])] != rule["prefix"]:
            continue
        if "times" in rule and uses.get(str(i), 0) >= rule["times"]:
            continue
        uses[str(i)] = uses.get(str(i), 0) + 1
        answer = rule
        break
    st.seek(0)
    st.truncate()
    st.write(json.dumps(uses))
if answer is None:
    answer = scenario.get("default", {"stderr": "adb: unknown command\n", "exit": 1})

if answer.get("disable_self"):
    os.chmod(os.environ["ADB"], 0o644)
if "sleep" in answer:
    time.sleep(answer["sleep"])
if "pull_from" in answer:
    shutil.copyfile(answer["pull_from"], args[-1])
sys.stdout.write(answer.get("stdout", ""))
sys.stderr.write(answer.get("stderr", ""))
sys.exit(answer.get("exit", 0))
