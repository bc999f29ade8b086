#!/usr/bin/env python3
"""Reads a file of JSON records, one object per line, with a parser that shares nothing with the
program's writer, and prints each record again in one canonical form: its keys in their order,
no blanks, everything beyond ASCII escaped.  A line that is not a JSON object in UTF-8, a key that
appears twice in one object, or a last line without its line end is printed as "ERROR: <why>".

usage: tests/json_lines.py <file>
"""
import json
import sys


def unique_keys(pairs):
    keys = [key for key, _ in pairs]
    if len(set(keys)) != len(keys):
        raise ValueError("a key appears twice")
    return dict(pairs)


def no_constants(name):
    raise ValueError("%s is not JSON" % name)


def canonical(raw):
    try:
        record = json.loads(raw.decode("utf-8"), object_pairs_hook=unique_keys, parse_constant=no_constants)
    except (UnicodeDecodeError, ValueError) as problem:
        return "ERROR: %s" % problem
    if not isinstance(record, dict):
        return "ERROR: not an object"
    return json.dumps(record, separators=(",", ":"), ensure_ascii=True)


def main():
    with open(sys.argv[1], "rb") as records:
        lines = records.read().split(b"\n")
    for raw in lines[:-1]:
        print(canonical(raw))
    if lines[-1]:
        print("ERROR: the last line has no line end")


if __name__ == "__main__":
    main()
