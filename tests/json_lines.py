#!/usr/bin/env python3
"""Reads a file of JSON records, one object per line, with a parser that shares nothing with the
program's writer, and prints each record again in one canonical form: its keys in their order,
no blanks, everything beyond ASCII escaped.  A line that is not a JSON object in UTF-8, a key that
appears twice in one object, a record whose checksum is missing or is not zlib's CRC-32 of its
facts, or a last line without its line end is printed as "ERROR: <why>".

usage: tests/json_lines.py <file>
"""
import json
import sys
import zlib

# The facts the checksum covers, in its order; "a.b" is member b of object a.
CHECKSUM_FIELDS = ("exponent", "worktype", "factors", "known-factors", "bitlo", "bithi", "rangecomplete",
                   "fft-length", "error-code", "program.name", "program.version", "program.kernel",
                   "program.details", "os.os", "os.architecture", "timestamp")


def field_text(record, path):
    value = record
    for name in path.split("."):
        if not isinstance(value, dict) or name not in value:
            return ""
        value = value[name]
    if isinstance(value, bool):
        return "1" if value else "0"
    if isinstance(value, list):
        return ",".join(sorted(value, key=int))
    return str(value)


def checksum_problem(record):
    checksum = record.get("checksum")
    if not isinstance(checksum, dict) or checksum.get("version") != 1:
        return "no checksum of version 1"
    text = ";".join(field_text(record, path) for path in CHECKSUM_FIELDS)
    expected = "%08X" % zlib.crc32(text.encode("utf-8"))
    if checksum.get("checksum") != expected:
        return "checksum %s, but %s over %r" % (checksum.get("checksum"), expected, text)
    return None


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
    problem = checksum_problem(record)
    if problem:
        return "ERROR: %s" % problem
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
