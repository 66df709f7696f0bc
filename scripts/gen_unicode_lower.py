#!/usr/bin/env python3
"""Writes pelo-core/src/base/unicode_tables.cc: the case tables behind grep's
lower-casing (base/unicode_lower.cc), from the Unicode Character Database.

Unicode version: 15.0.0, the one pinned below (Debian's unicode-data package
installs it in /usr/share/unicode). Input files, all from that directory:
  UnicodeData.txt            simple lower-case mappings (field 13)
  SpecialCasing.txt          unconditional full lower-case mappings (U+0130 -> "i" U+0307);
                             its conditional rules are checked, not tabulated
  DerivedCoreProperties.txt  Cased and Case_Ignorable, the two properties of Final_Sigma
  ReadMe.txt                 states the version of UnicodeData.txt, which has no header

For each code point the tables give its full lower-case mapping (a distance
to one code point, or a short string) and its Cased and Case_Ignorable bits,
as unicode_tables.h lays them out: a block index of 2^BLOCK_SHIFT code points
per block, identical blocks stored once, and a small list of distinct entries.

Python 3 standard library only. The output depends on nothing but the input
files, and a test regenerates it and compares, so the committed file cannot
drift from the database or from this script.

Usage: scripts/gen_unicode_lower.py [--ucd DIR] [--output FILE]
"""

import argparse
import os
import re
import sys

UNICODE_VERSION = "15.0.0"
# Layout parameters; unicode_tables.h declares the same values, and the
# generated file asserts that they agree.
BLOCK_SHIFT = 7
MAX_CODE_POINT = 0x10FFFF
MAX_SPECIAL_LOWER_BYTES = 8
CASED = 1
CASE_IGNORABLE = 2
SPECIAL_LOWER = 4
# The one conditional mapping the lower-casing code applies itself: capital
# sigma becomes final sigma under Final_Sigma. Language-specific rules (lt,
# tr, az) belong to other locales and are left out.
FINAL_SIGMA_RULE = (0x03A3, (0x03C2,), "Final_Sigma")

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_OUTPUT = os.path.join(HERE, "..", "pelo-core", "src", "base", "unicode_tables.cc")


def fail(message):
    sys.exit("gen_unicode_lower.py: " + message)


def read_lines(ucd, name):
    path = os.path.join(ucd, name)
    try:
        with open(path, encoding="utf-8") as f:
            return f.read().splitlines()
    except OSError as e:
        fail(f"cannot read {path}: {e.strerror} (install the unicode-data package)")


def check_version_header(lines, name):
    """Versioned files start with '# Name-X.Y.Z.txt'."""
    stem = name[: -len(".txt")]
    expected = f"# {stem}-{UNICODE_VERSION}.txt"
    if not lines or lines[0].strip() != expected:
        found = lines[0].strip() if lines else "an empty file"
        fail(f"{name}: expected '{expected}', found '{found}'")


def data_rows(lines):
    """Fields of each non-comment line, comments and blanks removed."""
    for line in lines:
        line = line.split("#", 1)[0].strip()
        if line:
            yield [field.strip() for field in line.split(";")]


def code_points(field):
    """'0069 0307' -> (0x69, 0x307)."""
    return tuple(int(x, 16) for x in field.split())


def code_point_range(field):
    """'0300..036F' or '00AD' -> range."""
    first, _, last = field.partition("..")
    return range(int(first, 16), int(last or first, 16) + 1)


def read_simple_lower(ucd):
    lines = read_lines(ucd, "ReadMe.txt")
    if not any(f"Version {UNICODE_VERSION} of the Unicode Standard" in l for l in lines):
        fail(f"ReadMe.txt does not describe Unicode {UNICODE_VERSION}")
    lower = {}
    range_start = None
    for fields in data_rows(read_lines(ucd, "UnicodeData.txt")):
        cp, name = int(fields[0], 16), fields[1]
        # Ranges ("<CJK Ideograph, First>" .. "Last>") have no case mappings.
        if name.endswith(", First>"):
            range_start = cp
            continue
        if name.endswith(", Last>"):
            if range_start is None or fields[13]:
                fail(f"UnicodeData.txt: unexpected range ending at {cp:04X}")
            range_start = None
            continue
        if fields[13]:
            lower[cp] = (int(fields[13], 16),)
    return lower


def read_special_lower(ucd):
    """Unconditional full lower-case mappings; checks that the conditional ones
    are exactly the rules that unicode_lower.cc implements or leaves out."""
    lines = read_lines(ucd, "SpecialCasing.txt")
    check_version_header(lines, "SpecialCasing.txt")
    special = {}
    final_sigma_seen = False
    for fields in data_rows(lines):
        # code; lower; title; upper; [condition_list;] and a trailing empty field
        cp, lower = int(fields[0], 16), code_points(fields[1])
        conditions = fields[4].split() if len(fields) > 5 and fields[4] else []
        if not conditions:
            special[cp] = lower
            continue
        languages = [c for c in conditions if re.fullmatch(r"[a-z]{2,3}", c)]
        if languages:
            continue  # a language-specific rule: not the root locale's
        if (cp, lower, " ".join(conditions)) != FINAL_SIGMA_RULE:
            fail(f"SpecialCasing.txt: conditional mapping of {cp:04X} ({' '.join(conditions)}) "
                 "is not implemented by unicode_lower.cc")
        final_sigma_seen = True
    if not final_sigma_seen:
        fail("SpecialCasing.txt: the Final_Sigma mapping of U+03A3 is missing")
    return special


def read_properties(ucd, wanted):
    lines = read_lines(ucd, "DerivedCoreProperties.txt")
    check_version_header(lines, "DerivedCoreProperties.txt")
    sets = {name: set() for name in wanted}
    for fields in data_rows(lines):
        if len(fields) == 2 and fields[1] in sets:
            sets[fields[1]].update(code_point_range(fields[0]))
    for name, cps in sets.items():
        if not cps:
            fail(f"DerivedCoreProperties.txt: no code point has {name}")
    return sets


def utf8_of(cps):
    return "".join(chr(cp) for cp in cps).encode("utf-8")


def build_tables(ucd):
    lower = read_simple_lower(ucd)
    lower.update(read_special_lower(ucd))
    props = read_properties(ucd, ("Cased", "Case_Ignorable"))
    cased, ignorable = props["Cased"], props["Case_Ignorable"]

    specials = []  # distinct multi-character mappings, as UTF-8
    entries = []  # distinct (value, flags)
    entry_index = {}
    per_code_point = []
    for cp in range(MAX_CODE_POINT + 1):
        flags = (CASED if cp in cased else 0) | (CASE_IGNORABLE if cp in ignorable else 0)
        mapped = lower.get(cp, (cp,))
        if len(mapped) == 1:
            value = mapped[0] - cp
        else:
            text = utf8_of(mapped)
            if len(text) > MAX_SPECIAL_LOWER_BYTES:
                fail(f"the lower-case mapping of {cp:04X} needs {len(text)} bytes")
            if text not in specials:
                specials.append(text)
            value = specials.index(text)
            flags |= SPECIAL_LOWER
        key = (value, flags)
        if key not in entry_index:
            entry_index[key] = len(entries)
            entries.append(key)
        per_code_point.append(entry_index[key])
    if len(entries) > 256:
        fail(f"{len(entries)} distinct entries do not fit the 8-bit entry index")

    block_size = 1 << BLOCK_SHIFT
    blocks = []  # distinct blocks, each a tuple of entry indices
    block_index = {}
    block_of = []
    for start in range(0, MAX_CODE_POINT + 1, block_size):
        block = tuple(per_code_point[start : start + block_size])
        if block not in block_index:
            block_index[block] = len(blocks)
            blocks.append(block)
        block_of.append(block_index[block])
    if len(blocks) > 256:
        fail(f"{len(blocks)} distinct blocks do not fit the 8-bit block index")
    return entries, specials, block_of, blocks


def number_rows(values, indent="    ", width=100):
    """Comma-separated numbers wrapped at `width` columns."""
    rows, row = [], indent
    for v in values:
        item = f"{v},"
        if len(row) + len(item) + 1 > width:
            rows.append(row.rstrip())
            row = indent
        row += item + " "
    if row.strip():
        rows.append(row.rstrip())
    return "\n".join(rows)


def c_string(data):
    return '"' + "".join(f"\\x{b:02X}" for b in data) + '"'


def render(entries, specials, block_of, blocks):
    flat_blocks = [i for block in blocks for i in block]
    entry_rows = "\n".join(f"    {{{value}, {flags}}}," for value, flags in entries)
    special_rows = "\n".join(
        f"    {{{len(s)}, {c_string(s)}}},  // {' '.join(f'U+{ord(c):04X}' for c in s.decode())}"
        for s in specials)
    return f"""\
// Generated by scripts/gen_unicode_lower.py from the Unicode Character Database
// {UNICODE_VERSION} (UnicodeData.txt, SpecialCasing.txt, DerivedCoreProperties.txt). Do not
// edit: change the script and run it again; a test fails when this file and the
// script's output differ. Layout: base/unicode_tables.h.
#include "base/unicode_tables.h"

namespace pelo::unicode_tables {{

static_assert(BLOCK_SHIFT == {BLOCK_SHIFT} && MAX_SPECIAL_LOWER_BYTES == {MAX_SPECIAL_LOWER_BYTES});
static_assert(CASED == {CASED} && CASE_IGNORABLE == {CASE_IGNORABLE} && SPECIAL_LOWER == {SPECIAL_LOWER});

const char UNICODE_VERSION[] = "{UNICODE_VERSION}";

// {len(entries)} distinct entries: {{lower-case distance or special index, flags}}.
const CaseEntry CASE_ENTRIES[] = {{
{entry_rows}
}};

// Lower-case mappings longer than one character, as UTF-8.
const SpecialLower SPECIAL_LOWERS[] = {{
{special_rows}
}};

// For each block of {1 << BLOCK_SHIFT} code points, its index among the {len(blocks)} distinct blocks.
const uint8_t CASE_BLOCK_OF[BLOCK_COUNT] = {{
{number_rows(block_of)}
}};

// The distinct blocks: an index into CASE_ENTRIES per code point.
const uint8_t CASE_BLOCKS[] = {{
{number_rows(flat_blocks)}
}};

}}  // namespace pelo::unicode_tables
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--ucd", default="/usr/share/unicode",
                        help="directory of the Unicode Character Database files")
    parser.add_argument("--output", default=DEFAULT_OUTPUT, help="the C++ file to write")
    args = parser.parse_args()
    text = render(*build_tables(args.ucd))
    with open(args.output, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)


if __name__ == "__main__":
    main()
