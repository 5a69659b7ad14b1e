#!/usr/bin/env python3
"""Refuses an include that crosses a library's edge.

The rule:
  * A library's files may include every header of their own library.
  * Another library's header may be included only when it is one of that
    library's public headers, and only from a library that uses it (it links
    the library, or shares its header-only records, as the table says).
  * The program (app/) is a consumer like any library: it includes the
    libraries' public headers only.
  * Tests are white-box: a test folder may include the private headers of the
    libraries it tests, benchmarks and fuzz targets those of the libraries
    they exercise. Other files under tests/, bench/, fuzz/ and tools/ include
    public headers only.
What each library owns, its public headers, what it uses and which test
folders see whose private headers: scripts/library-edges.ini, the one list.

Includes keep their root-relative spelling ("streamcore/streamcore.h"). The
build (cmake/OrbisEdges.cmake) gives a library's sources only its own folders
and the public headers of what it uses, with the parts those headers include;
this check also refuses a direct include of such a part, and holds the edges
of tests, benchmarks and fuzz targets, which see the whole tree. An include is
resolved as the compiler does: beside the including file first, then from the
root. Exit status 1 and one line per offending include (file:line) when an
edge is crossed.
"""

import configparser
import fnmatch
import os
import re
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
TABLE = os.path.join(ROOT, "scripts", "library-edges.ini")
SOURCE_SUFFIXES = (".h", ".hpp", ".inc", ".c", ".cc", ".cpp")
SKIPPED_DIRS = {"build", ".git", ".cache"}
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')


class Library:
    def __init__(self, name, section):
        self.name = name
        self.owns = section.get("owns", "").split()
        self.public = section.get("public", "").split()
        self.uses = set(section.get("uses", "").split())

    def is_public(self, path):
        return any(fnmatch.fnmatchcase(path, pattern) for pattern in self.public)


def read_table():
    parser = configparser.ConfigParser(interpolation=None, comment_prefixes=("#",))
    parser.optionxform = str  # folder names keep their case
    with open(TABLE, encoding="utf-8") as f:
        parser.read_file(f)
    libraries = {}
    for section in parser.sections():
        kind, _, name = section.partition(" ")
        if kind == "library":
            libraries[name] = Library(name, parser[section])
    white_box = {}
    if parser.has_section("white-box"):
        for folder, names in parser["white-box"].items():
            white_box[folder] = set(names.split())
    problems = []
    for lib in libraries.values():
        for other in lib.uses:
            if other not in libraries:
                problems.append(f"{TABLE}: {lib.name} uses unknown library {other}")
    for folder, names in white_box.items():
        for other in names - libraries.keys():
            problems.append(f"{TABLE}: white-box {folder} names unknown library {other}")
    return libraries, white_box, problems


def owner_of(path, libraries):
    """The library a root-relative path belongs to (longest `owns` entry), or None."""
    best, best_len = None, -1
    for lib in libraries.values():
        for entry in lib.owns:
            hit = path.startswith(entry) if entry.endswith("/") else path == entry
            if hit and len(entry) > best_len:
                best, best_len = lib, len(entry)
    return best


def white_box_of(path, white_box):
    best, best_len = set(), -1
    for folder, names in white_box.items():
        if path.startswith(folder) and len(folder) > best_len:
            best, best_len = names, len(folder)
    return best


def sources():
    for dirpath, dirnames, filenames in os.walk(ROOT):
        dirnames[:] = sorted(d for d in dirnames if d not in SKIPPED_DIRS and not d.startswith("."))
        for name in sorted(filenames):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.relpath(os.path.join(dirpath, name), ROOT)


def resolve(including, spelled, quoted):
    """The root-relative path an include names inside the tree, or None."""
    candidates = []
    if quoted:
        candidates.append(os.path.join(os.path.dirname(including), spelled))
    candidates.append(spelled)
    for candidate in candidates:
        path = os.path.normpath(candidate)
        if not path.startswith("..") and os.path.isfile(os.path.join(ROOT, path)):
            return path
    return None


def check_file(path, libraries, white_box):
    includer = owner_of(path, libraries)
    sees_inside = white_box_of(path, white_box) if includer is None else set()
    errors = []
    with open(os.path.join(ROOT, path), encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            spelled = m.group(1) or m.group(2)
            header = resolve(path, spelled, m.group(1) is not None)
            if header is None:
                continue
            target = owner_of(header, libraries)
            if target is None or target is includer or target.name in sees_inside:
                continue
            where = f"{path}:{number}"
            if not target.is_public(header):
                public = ", ".join(target.public) or "none"
                errors.append(f"{where}: includes {header}, a private header of {target.name} "
                              f"(its public headers: {public})")
            elif includer is not None and target.name not in includer.uses:
                errors.append(f"{where}: includes {header}, but {includer.name} does not use "
                              f"{target.name} (its uses in scripts/library-edges.ini)")
    return errors


def main():
    libraries, white_box, problems = read_table()
    if problems:
        print("\n".join(problems), file=sys.stderr)
        return 2
    errors = []
    for path in sources():
        errors += check_file(path, libraries, white_box)
    if errors:
        print("\n".join(errors), file=sys.stderr)
        print(f"check-includes: {len(errors)} include(s) cross a library's edge; move what is "
              "needed into the library's public header, or see scripts/library-edges.ini",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
