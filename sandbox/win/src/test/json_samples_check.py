#!/usr/bin/env python3
"""Parses the JSON samples written by sandbox_diagnostics_tests (WriteJsonSamples).

Each NAME.json must be the compact document {"value":S,S:true}, where S decodes to the
expected text of that case (malformed UTF-8 as U+FFFD), and NAME.in holds the raw input.
"""
import json
import pathlib
import sys

R = "\ufffd"
EXPECTED = {
    "quote": 'say "hi"',
    "backslash": "a\\b\\\\c",
    "less_than": "<script>x</script>",
    "line_separator": "a\u2028b",
    "paragraph_separator": "\u2029",
    "named_controls": "\b\t\n\f\r",
    "other_controls": "\x00\x01\x07\x0b\x0e\x1b\x1f",
    "printable_unchanged": " >/'\x7f~",
    "multibyte_unchanged": "\u00e9\u20ac\U0001f600\U0010ffff",
    "lone_continuation": "a" + R + "z" + R,
    "truncated_at_end": "a" + R,
    "truncated_before_ascii": R + "z",
    "truncated_before_lead": R + "\u20ac",
    "overlong_two_byte": R * 4,
    "overlong_three_byte": R * 3,
    "overlong_four_byte": R * 4,
    "surrogate": R * 6,
    "above_max": R * 4,
    "never_lead": R * 3,
}


def is_compact(text):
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
    work = pathlib.Path(sys.argv[1])
    names = sorted(p.stem for p in work.glob("*.json"))
    if names != sorted(EXPECTED):
        print("FAIL: samples %s, expected %s" % (names, sorted(EXPECTED)), file=sys.stderr)
        return 1
    failures = 0
    for name in names:
        raw = (work / (name + ".json")).read_bytes()
        text = raw.decode("utf-8")  # the writer emits only well-formed UTF-8
        doc = json.loads(text)
        want = EXPECTED[name]
        problems = []
        if doc.get("value") != want:
            problems.append("value %r, expected %r" % (doc.get("value"), want))
        if list(doc.keys()) != ["value", want] or doc.get(want) is not True:
            problems.append("keys %r" % list(doc.keys()))
        # The same text as Python's own replacement decoding of the raw input.
        raw_input = (work / (name + ".in")).read_bytes()
        if raw_input.decode("utf-8", errors="replace") != want:
            problems.append("input decodes to %r" % raw_input.decode("utf-8", "replace"))
        # Compact: no white space outside the string literals.
        if not is_compact(text):
            problems.append("not compact: %r" % text)
        if problems:
            failures += 1
            print("FAIL %s: %s" % (name, "; ".join(problems)), file=sys.stderr)
    if failures:
        return 1
    print("python json agrees with the writer on %d samples" % len(names))
    return 0


if __name__ == "__main__":
    sys.exit(main())
