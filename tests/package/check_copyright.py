"""Checks a copyright file against the machine-readable format (DEP-5).

Usage: /usr/bin/python3 check_copyright.py COPYRIGHT [FILE ...]

Debian's own parser (python3-debian) reads the file strictly: a header with
the format's URL, Files paragraphs with Copyright and License, stand-alone
License paragraphs; every warning it logs counts as a fault. On top of that:
each license a Files paragraph names has its text, in the paragraph or in a
stand-alone License paragraph; no stand-alone License paragraph goes unused;
and each FILE given is matched by a Files paragraph other than "Files: *", so
code compiled in from elsewhere is not left to the project's own licence.
Prints each fault and exits 1 if there is any.
"""

import logging
import re
import sys

from debian import copyright as dep5

FORMAT = "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"


class Collect(logging.Handler):
    def __init__(self):
        super().__init__(logging.WARNING)
        self.messages = []

    def emit(self, record):
        self.messages.append(record.getMessage())


def short_names(synopsis):
    """The license names in a synopsis such as "GPL-2+ or Expat"."""
    return [n for n in re.split(r"\s+(?:or|and)\s+|\s*,\s*", synopsis.strip()) if n]


def faults_of(path, covered):
    warnings = Collect()
    logging.getLogger().addHandler(warnings)
    try:
        with open(path, encoding="utf-8") as f:
            parsed = dep5.Copyright(f, strict=True)
    except (dep5.Error, ValueError) as e:
        return [f"not machine-readable: {e}"]
    faults = [f"parser warning: {m}" for m in warnings.messages]
    if parsed.header.format != FORMAT:
        faults.append(f"Format is {parsed.header.format!r}, not {FORMAT!r}")

    texts = {p.license.synopsis: p.license.text for p in parsed.all_license_paragraphs()}
    used = set()
    files = list(parsed.all_files_paragraphs())
    if not any(p.files == ("*",) for p in files):
        faults.append('no "Files: *" paragraph')
    for p in files:
        where = " ".join(p.files)
        if not p.copyright.strip():
            faults.append(f"Files: {where}: empty Copyright")
        if p.license.text.strip():
            continue
        for name in short_names(p.license.synopsis):
            used.add(name)
            if not texts.get(name, "").strip():
                faults.append(f"Files: {where}: no text for license {name!r}")
    for name in texts:
        if name not in used:
            faults.append(f"License paragraph {name!r} is used by no Files paragraph")

    for name in covered:
        own = [p for p in files if p.files != ("*",) and p.matches(name)]
        if not own:
            faults.append(f"{name}: covered by no paragraph of its own")
    return faults


def main(argv):
    faults = faults_of(argv[1], argv[2:])
    for fault in faults:
        print(f"{argv[1]}: {fault}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
