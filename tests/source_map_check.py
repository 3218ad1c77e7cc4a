#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""README's source map ("Source layout and data flow") against the tree, so
that it cannot go stale: every source file under the mapped directories is
named there (its name, or its stem in backquotes), every directory of the
tree has a row of the table, and every path the section names exists.

    source_map_check.py [PROJECT_DIR]

The files are git's tracked ones; without git (a tarball), a walk of the
directories that skips build trees and caches. Exit status 0 when the map
and the tree agree, 1 with the differences listed otherwise."""

from __future__ import annotations

import os
import re
import subprocess
import sys

SECTION = "## Source layout and data flow"
# The directories whose every file the map names, one line or a word each.
MAPPED = ("atoms/", "server/", "client/", "tools/", "fleet/", "python/atom_client/",
          "bench/", "packaging/", "tests/support/", "man/", ".ci/")
# Files every directory may have that say nothing of their own.
GENERIC = {"CMakeLists.txt", "README.md"}
# What a walk without git skips: build trees, caches, packaging output.
SKIPPED_DIRS = re.compile(r"^(build.*|__pycache__|\..*_cache|.*\.egg-info|dist|\.git)$")


def tracked_files(root: str) -> list[str]:
    try:
        out = subprocess.run(["git", "ls-files"], cwd=root, capture_output=True, text=True,
                             check=True, timeout=60).stdout
        files = out.split("\n")
        if any(files):
            return [f for f in files if f]
    except (OSError, subprocess.SubprocessError):
        pass
    found = []
    for top, dirs, names in os.walk(root):
        dirs[:] = [d for d in dirs if not SKIPPED_DIRS.match(d)]
        for n in names:
            found.append(os.path.relpath(os.path.join(top, n), root))
    return found


def map_section(readme: str) -> str:
    if SECTION not in readme:
        raise SystemExit(f"README.md has no section {SECTION!r}")
    return re.split(r"\n## ", readme.split(SECTION, 1)[1], maxsplit=1)[0]


def named(section: str) -> tuple[set[str], set[str]]:
    """The names in backquotes (each path, its last part and that part's stem),
    and the paths among them that start with a directory of the tree."""
    names: set[str] = set()
    paths: set[str] = set()
    for quoted in re.findall(r"`([^`]+)`", section):
        for word in re.split(r"[^\w./-]+", quoted):
            if not word:
                continue
            last = word.rstrip("/").rsplit("/", 1)[-1]
            names.update({word, last, last.split(".", 1)[0]})
            if "/" in word:
                paths.add(word)
    return names, paths


def table_directories(section: str) -> list[str]:
    return re.findall(r"^\| `([^`]+/)` \|", section, flags=re.M)


def main() -> int:
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                           os.path.join(os.path.dirname(__file__), ".."))
    with open(os.path.join(root, "README.md"), encoding="utf-8") as f:
        section = map_section(f.read())
    files = tracked_files(root)
    names, paths = named(section)
    rows = table_directories(section)
    problems = []

    for path in sorted(files):
        if not path.startswith(MAPPED):
            continue
        base = path.rsplit("/", 1)[-1]
        if base in GENERIC:
            continue
        if base not in names and base.split(".", 1)[0] not in names:
            problems.append(f"{path}: not named in the map")

    top_dirs = sorted({f.split("/", 1)[0] + "/" for f in files if "/" in f})
    for d in top_dirs:
        if d not in rows:
            problems.append(f"{d}: no row in the map's table")
    for d in rows:
        if not os.path.isdir(os.path.join(root, d)):
            problems.append(f"{d}: a row of the map, but no such directory")

    # A path may leave out its extension (`client/text_escaping`: the .h and
    # the .cpp).
    tree_tops = tuple(top_dirs)
    present = set(files) | {f.split(".", 1)[0] for f in files if "." in f.rsplit("/", 1)[-1]}
    for p in sorted(paths):
        if p.startswith(tree_tops) and p.rstrip("/") not in present and \
                not os.path.isdir(os.path.join(root, p)):
            problems.append(f"{p}: named in the map, but no such file or directory")

    for p in problems:
        print(p)
    if problems:
        print(f"README.md's {SECTION[3:]!r} and the tree disagree: {len(problems)} differences")
        return 1
    print(f"the map names all {len([f for f in files if f.startswith(MAPPED)])} mapped files")
    return 0


if __name__ == "__main__":
    sys.exit(main())
