#!/usr/bin/env python3
"""Mutation run over src/ and standin/: one small fault at a time, rebuilt and
put to the test suite. See scripts/mutation.sh for the usage."""

import argparse
import json
import os
import queue
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

DEFAULT_GLOBS = ("src", "standin")
SOURCE_SUFFIXES = (".cpp", ".h")

# Statements that only write debug output, and compile-time checks: a fault
# there changes no behaviour the suite could see.
SKIP_STATEMENTS = re.compile(
    r"^(GST_(LOG|DEBUG|INFO|WARNING|ERROR|TRACE|FIXME)\w*|static_assert|#)")

RELATIONAL = {"<": "<=", "<=": "<", ">": ">=", ">=": ">", "==": "!=",
              "!=": "=="}
LOGICAL = {"&&": "||", "||": "&&"}
BOOLEAN_RETURNS = {"return TRUE;": "return FALSE;",
                   "return FALSE;": "return TRUE;",
                   "return true;": "return false;",
                   "return false;": "return true;"}

BINARY_OP = re.compile(r"(?<= )(<=|>=|==|!=|<|>|&&|\|\|)(?= )")
NEGATION = re.compile(r"!(?!=)")
NUMBER = re.compile(r"(?<![\w.])(0[xX][0-9a-fA-F]+|\d+)([uU]?[lL]{0,2}[uU]?)(?![\w.])")
# A whole simple statement on its line: a call, an assignment or a step.
STATEMENT = re.compile(
    r"^[A-Za-z_][\w.:>\[\]-]*(\s*\(.*\)|\s*(=|\+=|-=|\|=|&=)\s*.+|\+\+|--)\s*;$"
    r"|^(\+\+|--)[\w.:>\[\]-]+;$")
DECLARED_ARRAY = re.compile(
    r"^\s*((static|const|constexpr)\s+)*[\w:]+\s+\**\w+\s*\[$")
STATEMENT_KEYWORDS = ("return", "break", "continue", "goto", "case",
                      "default", "delete", "using", "typedef")


def mask_code(lines):
    """The lines with comments and string and character literals blanked out,
    so that operators are only found in code."""
    out = []
    in_comment = False
    for line in lines:
        masked = []
        i = 0
        while i < len(line):
            if in_comment:
                end = line.find("*/", i)
                if end < 0:
                    masked.append(" " * (len(line) - i))
                    i = len(line)
                else:
                    masked.append(" " * (end + 2 - i))
                    i = end + 2
                    in_comment = False
                continue
            c = line[i]
            if line.startswith("/*", i):
                in_comment = True
                continue
            if line.startswith("//", i):
                masked.append(" " * (len(line) - i))
                break
            if c in "\"'":
                j = i + 1
                while j < len(line) and line[j] != c:
                    j += 2 if line[j] == "\\" else 1
                masked.append(c + " " * (min(j, len(line)) - i - 1)
                              + (c if j < len(line) else ""))
                i = j + 1
                continue
            masked.append(c)
            i += 1
        out.append("".join(masked))
    return out


def balanced(text):
    return text.count("(") == text.count(")")


def mutants_of(path, rel):
    with open(path) as f:
        lines = f.read().split("\n")
    masked = mask_code(lines)
    found = []
    skipping = False
    prev = "{"   # the code of the line before, stripped
    for n, (line, code) in enumerate(zip(lines, masked), start=1):
        stripped = code.strip()
        if not stripped:
            continue
        starts_statement = prev[-1] in ";{}:" or prev.startswith("#") or \
            re.match(r"^(else|(if|for|while) \(.*\))$", prev) is not None
        if not skipping and SKIP_STATEMENTS.match(stripped):
            skipping = True
        if skipping:
            if stripped.endswith(";") or stripped.startswith("#"):
                skipping = stripped.endswith("\\")
            prev = stripped
            continue

        def add(col, old, new, what):
            mutated = line[:col] + new + line[col + len(old):]
            found.append({"file": rel, "line": n, "col": col + 1,
                          "what": what, "old": line, "new": mutated})

        for m in BINARY_OP.finditer(code):
            op = m.group(1)
            table = RELATIONAL if op in RELATIONAL else LOGICAL
            add(m.start(), op, table[op], f"{op} -> {table[op]}")
        for m in NEGATION.finditer(code):
            add(m.start(), "!", "", "! dropped")
        # Numbers, but not the sizes of arrays being declared.
        for m in NUMBER.finditer(code):
            start = m.start()
            if DECLARED_ARRAY.match(code[:start]) and \
                    code[m.end():].startswith("]"):
                continue
            text = m.group(1)
            before = code[:start]
            if before.endswith("-") and re.search(
                    r"(^|[=(,?:\[{]|\breturn)\s*-$", before):
                # A negative constant: -1 becomes 0, a valid descriptor.
                add(start - 1, "-" + text, str(1 - int(text, 0)),
                    f"-{text} -> {1 - int(text, 0)}")
                continue
            if text.lower().startswith("0x"):
                new_text = "0x%X" % (int(text, 16) + 1)
            elif len(text) > 1 and text.startswith("0"):
                new_text = "0%o" % (int(text, 8) + 1)
            else:
                new_text = str(1 if text == "0" else int(text) + 1)
            add(start, text, new_text, f"{text} -> {new_text}")
        for old, new in BOOLEAN_RETURNS.items():
            col = code.find(old)
            if col >= 0:
                add(col, old, new, f"{old[:-1]} -> {new[:-1]}")
        if starts_statement and STATEMENT.match(stripped) and balanced(stripped) \
                and stripped.split(" ")[0].rstrip(";") not in STATEMENT_KEYWORDS:
            indent = len(line) - len(line.lstrip())
            found.append({"file": rel, "line": n, "col": indent + 1,
                          "what": "statement deleted", "old": line,
                          "new": " " * indent + "{}"})
        prev = stripped
    return found


def collect(root, paths):
    files = []
    for p in paths:
        full = os.path.join(root, p)
        if os.path.isdir(full):
            for name in sorted(os.listdir(full)):
                if name.endswith(SOURCE_SUFFIXES):
                    files.append(os.path.join(p, name))
        elif os.path.isfile(full):
            files.append(p)
        else:
            sys.exit(f"mutation: no such file or folder: {p}")
    mutants = []
    for rel in files:
        mutants += mutants_of(os.path.join(root, rel), rel)
    for i, m in enumerate(mutants, start=1):
        m["id"] = i
    return mutants


EXPLAINED = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                         "mutation-survivors.txt")


OCCURRENCE = re.compile(
    r"\((occurrences? ([\d, ]+) of (\d+)|all (\d+) occurrences)\)\s*$")


def occurrences(root, rel, text):
    """The numbers of the lines of the file whose stripped text is `text`."""
    try:
        with open(os.path.join(root, rel)) as f:
            lines = f.read().split("\n")
    except OSError:
        return []
    return [n for n, l in enumerate(lines, start=1) if l.strip() == text]


def read_explained(path, root):
    """Survivors already looked at, keyed by file, the line before and after
    and which of the file's lines of that text it is, so that the key
    outlives edits elsewhere in the file. Each entry:

        FILE: WHAT                       (the line stands once in the file)
        FILE: WHAT (occurrence K of N)   (the Kth of N lines of that text)
        FILE: WHAT (occurrences K, L of N)
        FILE: WHAT (all N occurrences)   (every one of them)
        - LINE BEFORE
        + LINE AFTER
        harmless: WHY          (or)   caught by: JOB, WHY

    with more lines of the reason indented, entries apart by blank lines.
    Returns {(file, before, after, line number): (kind, reason)} and the
    entries whose line is no longer in the file."""
    entries, stale = {}, []
    if not os.path.exists(path):
        return entries, stale
    with open(path) as f:
        blocks = f.read().split("\n\n")
    for block in blocks:
        lines = [l for l in block.split("\n") if l.strip() and not l.startswith("#")]
        if not lines:
            continue
        if len(lines) < 4 or not lines[1].startswith("- ") or \
                not lines[2].startswith("+ ") or \
                not lines[3].startswith(("harmless:", "caught by:")):
            sys.exit(f"mutation: {path}: an entry is not FILE: WHAT, - , + ,"
                     f" harmless: or caught by:\n{block}")
        rel = lines[0].split(":")[0].strip()
        before, after = lines[1][2:].strip(), lines[2][2:].strip()
        kind = "harmless" if lines[3].startswith("harmless:") else "caught elsewhere"
        reason = " ".join(l.strip() for l in lines[3:])
        where = occurrences(root, rel, before)
        if not where:
            stale.append(lines[0])
            continue
        m = OCCURRENCE.search(lines[0])
        if m and m.group(2):
            ks = [int(k) for k in m.group(2).replace(",", " ").split()]
            n = int(m.group(3))
            if n != len(where) or not all(1 <= k <= n for k in ks):
                sys.exit(f"mutation: {path}: '{lines[0]}': the line now stands "
                         f"{len(where)} times in {rel}; say which again")
            where = [where[k - 1] for k in ks]
        elif m:
            if int(m.group(4)) != len(where):
                sys.exit(f"mutation: {path}: '{lines[0]}': the line now stands "
                         f"{len(where)} times in {rel}; look at the new ones")
        elif len(where) > 1:
            sys.exit(f"mutation: {path}: '{lines[0]}': '{before}' stands "
                     f"{len(where)} times in {rel} (lines "
                     f"{', '.join(map(str, where))}); end the first line with "
                     f"(occurrence K of {len(where)}), (occurrences K, L of {len(where)})"
                     f" or (all {len(where)} occurrences)")
        for n in where:
            entries[(rel, before, after, n)] = (kind, reason)
    return entries, stale


def run(cmd, timeout=None, **kw):
    return subprocess.run(cmd, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, timeout=timeout, **kw)


def suite(build, bound, processes):
    """killed, survived or timed out, from meson's own log."""
    log = os.path.join(build, "meson-logs", "testlog.json")
    if os.path.exists(log):
        os.remove(log)
    # timeout(1) signals its whole process group, so a hung test goes too.
    # The first failing test settles it.
    rc = run(["timeout", "-k", "5", str(bound), "meson", "test", "-C", build,
              "--no-rebuild", "--maxfail", "1",
              "--num-processes", str(processes)]).returncode
    if rc in (124, 137):
        return "timed out"
    results = []
    if os.path.exists(log):
        with open(log) as f:
            results = [json.loads(l)["result"] for l in f if l.strip()]
    if "TIMEOUT" in results:
        return "timed out"
    if rc != 0 or any(r not in ("OK", "EXPECTEDFAIL", "SKIP") for r in results):
        return "killed"
    return "survived"


def tree_files(root):
    """The checkout's tracked files; in a copy without git, every file but
    build folders'."""
    listed = subprocess.run(["git", "-C", root, "ls-files", "-z"],
                            capture_output=True)
    if listed.returncode == 0:
        return [f for f in listed.stdout.decode().split("\0") if f]
    files = []
    for top, dirs, names in os.walk(root):
        dirs[:] = [d for d in dirs if not d.startswith(("build", ".git", "__pycache__"))]
        files += [os.path.relpath(os.path.join(top, n), root) for n in names]
    return files


def prepare(root, work, j, processes):
    tree = os.path.join(work, f"tree{j}")
    build = os.path.join(work, f"build{j}")
    for rel in tree_files(root):
        src = os.path.join(root, rel)
        if os.path.isfile(src):
            dst = os.path.join(tree, rel)
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            shutil.copy2(src, dst)
    # The project's own warning level and warnings-as-errors, and its
    # optimisation (some of gcc's warnings depend on it): a mutant that the
    # real build refuses did not build, it did not survive. No debug
    # information, which only slows the builds down and warns of nothing.
    if run(["meson", "setup", build, tree, "-Ddebug=false"]).returncode or \
            run(["ninja", "-C", build]).returncode:
        sys.exit(f"mutation: the unmutated tree does not build in {build} "
                 f"with the project's warnings as errors")
    t0 = time.monotonic()
    if suite(build, 600, processes) != "survived":
        sys.exit(f"mutation: the suite fails on the unmutated tree ({build})")
    return tree, build, time.monotonic() - t0


def main():
    ap = argparse.ArgumentParser(prog="scripts/mutation.sh",
                                 description=__doc__)
    ap.add_argument("paths", nargs="*", default=list(DEFAULT_GLOBS),
                    help="files or folders to mutate (default: src standin)")
    ap.add_argument("-j", "--jobs", type=int, default=3,
                    help="mutants tried at once, each in a tree of its own")
    ap.add_argument("-p", "--processes", type=int, default=2,
                    help="tests run at once within one suite run")
    ap.add_argument("-t", "--timeout", type=int, default=0,
                    help="bound of one suite run in seconds "
                         "(default: 10 times the unmutated run, at least 20)")
    ap.add_argument("--only", default="",
                    help="comma list of mutant numbers to try")
    ap.add_argument("--list", action="store_true",
                    help="list the mutants and stop")
    ap.add_argument("--keep", action="store_true",
                    help="keep the work folder")
    args = ap.parse_args()

    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    mutants = collect(root, args.paths)
    # A malformed or ambiguous entry stops the run before it starts.
    _, stale = read_explained(EXPLAINED, root)
    for head in stale:
        print(f"mutation: {os.path.basename(EXPLAINED)}: no such line any more: {head}")
    if args.only:
        wanted = {int(x) for x in args.only.split(",")}
        mutants = [m for m in mutants if m["id"] in wanted]
    if args.list:
        for m in mutants:
            print(f"{m['id']:4} {m['file']}:{m['line']}:{m['col']}: {m['what']}"
                  f"\n       {m['new'].strip()}")
        print(f"{len(mutants)} mutants")
        return 0

    work = tempfile.mkdtemp(prefix="exifmux-mutation.")
    jobs = max(1, min(args.jobs, len(mutants)))
    print(f"mutation: {len(mutants)} mutants, {jobs} jobs, work folder {work}",
          flush=True)
    slots = queue.Queue()
    setups = [None] * jobs

    def setup(j):
        setups[j] = prepare(root, work, j, args.processes)

    threads = [threading.Thread(target=setup, args=(j,)) for j in range(jobs)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if any(s is None for s in setups):
        return 2
    base = max(s[2] for s in setups)
    bound = args.timeout or max(20, int(10 * base))
    print(f"mutation: unmutated suite {base:.1f} s, bound {bound} s", flush=True)
    for s in setups:
        slots.put(s)

    todo = queue.Queue()
    for m in mutants:
        todo.put(m)
    results = []
    lock = threading.Lock()

    def worker():
        tree, build, _ = slots.get()
        while True:
            try:
                m = todo.get_nowait()
            except queue.Empty:
                return
            path = os.path.join(tree, m["file"])
            with open(path) as f:
                original = f.read()
            lines = original.split("\n")
            lines[m["line"] - 1] = m["new"]
            with open(path, "w") as f:
                f.write("\n".join(lines))
            if run(["ninja", "-C", build]).returncode:
                outcome = "did not build"
            else:
                outcome = suite(build, bound, args.processes)
            with open(path, "w") as f:
                f.write(original)
            with lock:
                results.append((m, outcome))
                print(f"[{len(results):4}/{len(mutants)}] {outcome:13} #{m['id']} "
                      f"{m['file']}:{m['line']}: {m['what']}", flush=True)

    threads = [threading.Thread(target=worker) for _ in range(jobs)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    count = {k: 0 for k in ("killed", "survived", "timed out", "did not build")}
    for _, outcome in results:
        count[outcome] += 1
    built = len(results) - count["did not build"]
    share = 100.0 * (count["killed"] + count["timed out"]) / built if built else 0
    print(f"mutation: {count['killed']} killed, {count['survived']} survived, "
          f"{count['timed out']} timed out, {count['did not build']} did not build;"
          f" {share:.1f}% of the built mutants caught")
    survivors = sorted((m for m, o in results if o == "survived"),
                       key=lambda m: m["id"])
    explained, _ = read_explained(EXPLAINED, root)

    def key(m):
        return (m["file"], m["old"].strip(), m["new"].strip(), m["line"])

    known = [m for m in survivors if key(m) in explained]
    survivors = [m for m in survivors if key(m) not in explained]
    if known:
        kinds = [explained[key(m)][0] for m in known]
        print(f"survivors looked at before ({os.path.basename(EXPLAINED)}): "
              f"{kinds.count('harmless')} harmless, "
              f"{kinds.count('caught elsewhere')} caught by another job:")
        for m in known:
            print(f"  #{m['id']} {m['file']}:{m['line']}: {m['what']}: "
                  f"{explained[key(m)][1]}")
    print(f"survivors not looked at: {len(survivors)}")
    if survivors:
        for m in survivors:
            print(f"  #{m['id']} {m['file']}:{m['line']}: {m['what']}\n"
                  f"      - {m['old'].strip()}\n      + {m['new'].strip()}")
    if args.keep:
        print(f"mutation: work folder kept: {work}")
    else:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
