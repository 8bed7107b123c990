#!/usr/bin/env python3
"""Sorts the ThreadSanitizer reports of scripts/test-tsan.sh: a report is
ours when a frame of a racing access (or of a lock, for lock reports) is in
src/ or standin/; where the memory was allocated or a thread was started
does not count. Prints ours in full, the rest by their first line, and
exits 1 when there is any of ours.
  tsan-reports.py LOG_DIR SOURCE_ROOT"""
import glob
import os
import re
import sys

logs, root = sys.argv[1], sys.argv[2]
ours_re = re.compile(r"#\d+ .*(%s|%s)" % (re.escape(os.path.join(root, "src/")),
                                          re.escape(os.path.join(root, "standin/"))))
# Frames name their files as the compiler saw them (build-tsan/../src/…):
# a path is compared once its ".." are folded away.
path_re = re.compile(r"/[^\s:()]+")


def folded(text):
    return path_re.sub(lambda m: os.path.normpath(m.group(0)), text)


context = re.compile(r"^ *(Location is|Thread T\d+|Mutex M\d+ .*created at|"
                     r"Mutex M\d+ .*destroyed)")
ours = others = 0
for path in sorted(glob.glob(os.path.join(logs, "report*"))):
    with open(path, errors="replace") as f:
        text = f.read()
    for block in re.findall(r"WARNING: ThreadSanitizer:.*?\n==================", text, re.S):
        head = block.splitlines()[0]
        sections = [s for s in block.split("\n\n") if not context.match(s.strip("\n"))]
        if any(ours_re.search(folded(s)) for s in sections):
            ours += 1
            print(f"--- {os.path.basename(path)}: {head}\n{block}\n")
        else:
            others += 1
            print(f"test-tsan: outside src/ and standin/: {head} ({os.path.basename(path)})")
print(f"test-tsan: {ours} reports in src/ or standin/, {others} elsewhere")
sys.exit(1 if ours else 0)
