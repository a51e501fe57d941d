"""The report of `scripts/test --timings`: the wall time of each part of the run, then the slowest
tests of all kinds together (the C++ tests from CTest's JUnit file, the API tests from the
node-timings reporter, the script tests), 20 unless told otherwise.

usage: timings.py FOLDER [COUNT]
FOLDER holds parts.tsv (part, seconds), scripts.tsv (script, seconds), ctest.xml and api.tsv;
any of them may be missing (a part that did not run)."""

import os
import sys
import xml.etree.ElementTree as ET


def rows(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [line.rstrip("\n").split("\t") for line in f if line.strip()]


def clock(seconds):
    seconds = int(round(seconds))
    return f"{seconds // 60:3d} min {seconds % 60:2d} s"


def main():
    folder = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 20

    print("timings: wall time of each part")
    for name, seconds in rows(os.path.join(folder, "parts.tsv")):
        print(f"  {clock(float(seconds))}  {name}")

    tests = []  # (seconds, kind, name)
    junit = os.path.join(folder, "ctest.xml")
    if os.path.exists(junit):
        for case in ET.parse(junit).getroot().iter("testcase"):
            tests.append((float(case.get("time", "0")), "C++", case.get("name", "")))
    for fields in rows(os.path.join(folder, "api.tsv")):
        if fields[0] == "test" and len(fields) >= 4:
            tests.append((float(fields[1]), "API", f"{os.path.basename(fields[2])}: {fields[3]}"))
    for script, seconds in rows(os.path.join(folder, "scripts.tsv")):
        tests.append((float(seconds), "script", script))

    tests.sort(key=lambda t: -t[0])
    print(f"timings: the {min(count, len(tests))} slowest tests")
    for seconds, kind, name in tests[:count]:
        print(f"  {seconds:7.1f} s  {kind:6}  {name}")


if __name__ == "__main__":
    main()
