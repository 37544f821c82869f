#!/usr/bin/env python3
"""Reads the diagnostics of a live policy written by sandbox_policy_objects_tests
(WriteLivePolicyJson) and checks every key against the policy that child configures.
"""
import json
import sys

EXPECTED_KEYS = [
    "processId", "tag", "lockdownLevel", "jobLevel", "desiredIntegrityLevel",
    "desiredMitigations", "platformMitigations", "componentFilters", "policyRules",
    "disconnectCsrss", "zeroAppShim", "handlesToClose",
]
# Served: the always-served tags, the file tags and the GDI start-up tags, in tag order.
EXPECTED_TAGS = [
    "Ping1", "Ping2", "NtCreateFile", "NtOpenFile", "NtQueryAttributesFile",
    "NtQueryFullAttributesFile", "NtSetInfoRename", "NtOpenThread", "NtOpenProcessTokenEx",
    "GdiDllInitialize", "GetStockObject", "RegisterClassW", "CreateThread",
]
FONTS = "\\??\\c:\\fonts\\"
DATA = '\\??\\c:\\donn\u00e9es\\"<x>"\\'


def is_compact(text):
    """No white space outside the string literals."""
    in_string = escaped = False
    for c in text:
        if in_string:
            if escaped:
                escaped = False
            elif c == "\\":
                escaped = True
            elif c == '"':
                in_string = False
        elif c == '"':
            in_string = True
        elif c in " \t\r\n":
            return False
    return True


def main():
    raw = open(sys.argv[1], "rb").read()
    text = raw.decode("utf-8")
    problems = []
    if not is_compact(text):
        problems.append("not compact")
    if "<" in text:
        problems.append("'<' is not escaped")
    doc = json.loads(text)
    if list(doc.keys()) != EXPECTED_KEYS:
        problems.append("keys %r" % list(doc.keys()))
    want = {
        "processId": 4321,
        "tag": "renderer<1>",
        "lockdownLevel": "Lockdown",
        "jobLevel": "Limited User",
        "desiredIntegrityLevel": "S-1-16-0 Untrusted",
        "desiredMitigations": "0000000000002048",
        "componentFilters": "00000000",
        "disconnectCsrss": "enabled",
        "zeroAppShim": True,
        "handlesToClose": ["\\Device\\DeviceApi", "ALPC Port"],
    }
    for key, value in want.items():
        if doc.get(key) != value:
            problems.append("%s is %r, expected %r" % (key, doc.get(key), value))
    platform = doc.get("platformMitigations", "")
    if len(platform) not in (16, 32) or any(c not in "0123456789abcdef" for c in platform):
        problems.append("platformMitigations %r" % platform)
    rules = doc.get("policyRules", {})
    if list(rules.keys()) != EXPECTED_TAGS:
        problems.append("policyRules tags %r" % list(rules.keys()))
    for tag in EXPECTED_TAGS[2:6]:
        joined = " ".join(rules.get(tag, []))
        if len(rules.get(tag, [])) != 2 or FONTS not in joined or DATA not in joined:
            problems.append("%s rules %r" % (tag, rules.get(tag)))
    rename = rules.get("NtSetInfoRename", [])
    if len(rename) != 1 or DATA not in rename[0]:
        problems.append("NtSetInfoRename rules %r" % rename)
    for tag in ("GdiDllInitialize", "GetStockObject", "RegisterClassW"):
        # An unconditional rule is its action alone.
        if rules.get(tag) != [" -> fakeSuccess"]:
            problems.append("%s rules %r" % (tag, rules.get(tag)))
    for tag in ("Ping1", "Ping2", "NtOpenThread", "NtOpenProcessTokenEx", "CreateThread"):
        if rules.get(tag) != []:
            problems.append("%s rules %r" % (tag, rules.get(tag)))
    if problems:
        for p in problems:
            print("FAIL: " + p, file=sys.stderr)
        print(text, file=sys.stderr)
        return 1
    print("python json reads the live policy's diagnostics as configured")
    return 0


if __name__ == "__main__":
    sys.exit(main())
