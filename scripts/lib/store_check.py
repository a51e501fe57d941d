"""Where the server's statements live. Run as: store_check.py SRC [FOLDER...]

SRC is the server's source root (apps/kovra-server/src); FOLDERs, when given, narrow the report to
those folders of it. Prints one "path:line: reason" per fault and exits 1 when there is one:

- statement text (a string literal that reads as SQL: a statement's first word, select ... from,
  insert into, delete from, update "Table", a JSON builder of the database, on conflict, a where,
  order by, returning or row-lock clause, a quoted column compared with a parameter, a typed
  parameter) appears only in a feature's store, a file named *_store.cpp or *_store.h;
- a source that defines a route handler (a function taking Frame& and AppState&) is a routes
  file, *_routes.cpp;
- a routes file runs no statement itself (no sql_all, sql_one, sql_exec, no session's fetch or
  exec): it calls its store;
- a routes file checks no body field itself (no push_field_error, check_fields, validation_error,
  invalid_field, fail_first): a body's reader in the feature's rules does;
- a store includes no HTTP header, directly or through the project's own headers: nothing of
  the platform's http layer, nor the frame of a route (access/route_table.h), responses
  (core/response.h), body readers (core/body.h) or the route list (core/routes.h).
"""

import os
import re
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cpp_literals import code, literals  # noqa: E402

SQL = re.compile(
    r"(?is)^\s*(select|insert|update|delete|with)\s"
    r"|\bselect\b.*\bfrom\b|\binsert\s+into\b|\bdelete\s+from\b|\bupdate\s+\"\w+\"\s"
    r"|\bjson_build_object\s*\(|\bjson_agg\s*\(|\bon\s+conflict\b"
    r"|\bwhere\b|\border\s+by\b|\breturning\b|\bfor\s+(no\s+key\s+)?update\b"
    r"|\"\w+\"\s*(=|<|>|<>|!=)\s*\$\d|\$\d+::\w+"
)
HANDLER = re.compile(r"\(\s*Frame\s*&\s*\w*\s*,\s*(const\s+)?AppState\s*&")
RUNS = re.compile(r"\b(sql_all|sql_one|sql_exec)\s*\(|(->|\.)\s*(fetch_all|fetch_one|fetch_optional|exec|exec_custom_plan|exec_script)\s*\(")
FIELD_CHECKS = re.compile(r"\b(push_field_error|check_fields|validation_error|invalid_field|fail_first)\s*\(")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
HTTP_HEADERS = {"access/route_table.h", "core/response.h", "core/body.h", "core/routes.h"}


def roots(src):
    """The include roots of the server's quoted includes: its source root and the libraries'."""
    top = os.path.normpath(os.path.join(src, "..", "..", ".."))
    return [src, os.path.join(top, "libs", "platform"), os.path.join(top, "libs", "kovra-server-ops", "src")]


def resolve(name, including, search):
    for base in [os.path.dirname(including)] + search:
        path = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(path):
            return path
    return None


def http_reached(path, src, search, seen):
    """The first HTTP header that `path` includes, directly or through the project's headers, as
    the chain of includes that reaches it; None when there is none."""
    try:
        text = open(path, encoding="utf-8", errors="replace").read()
    except OSError:
        return None
    for name in INCLUDE.findall(text):
        target = resolve(name, path, search)
        if target is None or target in seen:
            continue
        seen.add(target)
        shown = os.path.relpath(target, src) if target.startswith(src + os.sep) else name
        platform_http = os.sep + os.path.join("libs", "platform", "http") + os.sep
        if shown in HTTP_HEADERS or platform_http in target:
            return [shown]
        chain = http_reached(target, src, search, seen)
        if chain:
            return [shown] + chain
    return None


def check(src, folders):
    faults = []
    search = roots(src)
    for base, _, files in sorted(os.walk(src)):
        for file in sorted(files):
            if not file.endswith((".h", ".cpp")):
                continue
            path = os.path.join(base, file)
            shown = os.path.relpath(path, src)
            if folders and not any(shown == f or shown.startswith(f.rstrip("/") + "/") for f in folders):
                continue
            text = open(path, encoding="utf-8", errors="replace").read()
            stem = os.path.splitext(file)[0]
            store = stem.endswith("_store")
            routes = file.endswith("_routes.cpp")
            if not store:
                for line, content, _ in literals(text):
                    content = content.replace('\\"', '"')
                    if SQL.search(content):
                        first = " ".join(content.split())[:40]
                        faults.append(f"{shown}:{line}: statement text outside a store: {first}")
            bare = code(text)
            if file.endswith(".cpp") and not routes:
                for m in HANDLER.finditer(bare):
                    line = bare.count("\n", 0, m.start()) + 1
                    faults.append(f"{shown}:{line}: a route handler outside a routes file (*_routes.cpp)")
                    break
            if routes:
                for m in RUNS.finditer(bare):
                    line = bare.count("\n", 0, m.start()) + 1
                    faults.append(f"{shown}:{line}: a routes file runs a statement itself: {m.group(0).strip()}")
                for m in FIELD_CHECKS.finditer(bare):
                    line = bare.count("\n", 0, m.start()) + 1
                    faults.append(f"{shown}:{line}: a routes file checks a body field itself: {m.group(1)}(")
            if store:
                chain = http_reached(path, src, search, {path})
                if chain:
                    faults.append(f"{shown}: a store includes an HTTP header: {' -> '.join(chain)}")
    return faults


def main():
    if len(sys.argv) < 2:
        print("usage: store_check.py SRC [FOLDER...]", file=sys.stderr)
        return 2
    src = os.path.abspath(sys.argv[1])
    faults = check(src, sys.argv[2:])
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
