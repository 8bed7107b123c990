#!/bin/sh
# Runs the shell blocks of README.md and docs/*.md, so that no documented
# command goes stale. The rule for marking blocks is at the top of
# docs/HACKING.md.
#
#   scripts/check-docs.sh [--list] [--keep] [FILE...]
#
# --list  print every shell block with how it is run; run nothing
# --keep  keep the scratch copy (it is kept anyway when a block fails)
# FILE    documents to run (default README.md, then docs/*.md)
#
# CHECK_DOCS_DIR: the scratch folder (default: a new one under /tmp).
# CHECK_DOCS_TIMEOUT: seconds a document's blocks may take (default 1800).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
exec python3 - "$root" "$@" <<'PY'
import difflib, os, re, shutil, subprocess, sys, tempfile, threading, time

root, args = sys.argv[1], sys.argv[2:]
list_only = "--list" in args
keep = "--keep" in args
files = [a for a in args if not a.startswith("--")]
if not files:
    files = ["README.md"] + sorted(
        os.path.join("docs", f) for f in os.listdir(os.path.join(root, "docs"))
        if f.endswith(".md"))
# Named by their path in the checkout; a document elsewhere by its own.
files = [os.path.relpath(os.path.abspath(f), root) for f in files]
files = [os.path.normpath(os.path.join(root, f)) if f.startswith("..") else f for f in files]

SHELLS = {"sh", "bash", "shell"}
FENCE = re.compile(r"^(\s*)(`{3,}|~{3,})\s*([^\s`]*)")
MARKER = re.compile(r"^\s*<!--\s*doc-run:\s*(ci|skip|expect)(?:\s+(\S.*?))?\s*-->\s*$")

# What changes from run to run, masked on both sides of a comparison: each
# pattern's match becomes its placeholder. The first three always apply,
# after those that a block names after 'expect'.
ALWAYS = ["path", "clock", "source"]
MASKS = {
    # GStreamer's clock times: "Execution ended after", debug log columns.
    "clock": [(re.compile(r"\b\d+:\d\d:\d\d\.\d{9}\b"), "<clock time>")],
    # A file and line of the code; they move with every edit.
    "source": [(re.compile(r"[\w./-]*\.(?:c|cc|cpp|h)\(\d+\)"), "FILE(LINE)"),
               (re.compile(r"[\w./-]*\.(?:c|cc|cpp|h):\d+"), "FILE:LINE")],
    # Dates and times of the run: "2026-12-24 10:01:50.832", exiftool's
    # "2026:12:24 10:01:50" and its sub-second entries.
    "time": [(re.compile(r"\b\d{4}([-:])\d\d\1\d\d[ T]\d\d:\d\d:\d\d(?:\.\d+)?"), "<time>"),
             (re.compile(r"^(.*Sub ?Sec ?Time\w*(?: \w+)*\s*: )\d+$"), r"\1<time>")],
    # The run's half of an ImageUniqueID (the first 16 of its 32 hex digits).
    "id": [(re.compile(r"\b[0-9a-f]{16}(?=[0-9a-f]{16}\b)"), "<id>")],
}


class Block:
    def __init__(self, doc, line, lang, marker, text):
        self.doc, self.line, self.lang, self.text = doc, line, lang, text
        self.mode, self.arg = marker if marker else ("run", "")
        self.expect = None  # its output, as a text block shows it
        self.masks = []     # what that comparison masks beside ALWAYS

    def where(self):
        return f"{self.doc}:{self.line}"


def blocks_of(doc):
    """The fenced blocks of one document, with the marker before each."""
    lines = open(os.path.join(root, doc), encoding="utf-8").read().split("\n")
    out, errors = [], []
    ran_until = None  # the closing fence of a shell block that is run, if last
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            if "doc-run:" in lines[i] and not MARKER.match(lines[i]):
                errors.append(f"{doc}:{i + 1}: malformed marker: {lines[i].strip()}")
            i += 1
            continue
        indent, fence, lang = m.group(1), m.group(2), m.group(3).lower()
        start = i
        body = []
        i += 1
        close = re.compile(r"^\s*" + re.escape(fence[0]) + "{" + str(len(fence)) + r",}\s*$")
        while i < len(lines) and not close.match(lines[i]):
            body.append(lines[i][len(indent):] if lines[i].startswith(indent) else lines[i].lstrip())
            i += 1
        i += 1
        prev = lines[start - 1] if start > 0 else ""
        pm = MARKER.match(prev)
        marker = (pm.group(1), pm.group(2) or "") if pm else None
        if marker and marker[0] == "expect":
            # Output shown to the reader that the block before must print.
            if lang in SHELLS or not out or out[-1].mode != "run" or out[-1].expect is not None:
                errors.append(f"{doc}:{start}: 'expect' must mark the output block "
                              "right after a shell block that is run")
            else:
                names = marker[1].split()
                unknown = [n for n in names if n not in MASKS or n in ALWAYS]
                if unknown:
                    errors.append(f"{doc}:{start}: no mask named {', '.join(unknown)}; "
                                  f"'expect' takes {', '.join(n for n in MASKS if n not in ALWAYS)}")
                out[-1].expect = trimmed(body)
                out[-1].masks = names
                # A shown file and line would go stale with the next edit.
                for n, l in enumerate(body):
                    if any(p.search(l) and p.sub(r, l) != l for p, r in MASKS["source"]):
                        errors.append(f"{doc}:{start + 2 + n}: a source file and line in shown "
                                      "output: write it as FILE(LINE) or FILE:LINE")
        elif (not marker and lang == "text" and ran_until is not None
              and not any(l.strip() for l in lines[ran_until + 1:start])):
            errors.append(f"{doc}:{start + 1}: output right under a shell block that is run "
                          "is what it prints: mark it 'expect'")
        elif marker and lang not in SHELLS:
            errors.append(f"{doc}:{start}: marker before a '{lang or 'plain'}' block, not a shell block")
        elif marker and not marker[1]:
            errors.append(f"{doc}:{start}: '{marker[0]}' needs a script or a reason")
        if lang in SHELLS:
            out.append(Block(doc, start + 1, lang, marker, "\n".join(body) + "\n"))
        ran_until = i - 1 if lang in SHELLS and out[-1].mode == "run" else None
    return out, errors


def trimmed(lines):
    """LINES without trailing blanks, and without blank lines at either end."""
    lines = [l.rstrip() for l in lines]
    while lines and not lines[0]:
        lines.pop(0)
    while lines and not lines[-1]:
        lines.pop()
    return lines


def masked(lines, names, copy):
    out = []
    for l in lines:
        l = l.replace(copy, "/path/to/repo")
        for name in names + ALWAYS[1:]:
            for pattern, placeholder in MASKS[name]:
                l = pattern.sub(placeholder, l)
        out.append(l)
    return out


def differs(output, block, copy):
    """A diff of the documented output against the printed, or None."""
    want = masked(block.expect, block.masks, copy)
    got = masked(trimmed(output.split("\n")), block.masks, copy)
    if want == got:
        return None
    return list(difflib.unified_diff(want, got, "documented", "printed", lineterm="", n=2))[2:]


def ci_calls(script):
    """Whether CI runs SCRIPT: .ci/run itself, or named in .ci/run."""
    if script == ".ci/run":
        return True
    ci = open(os.path.join(root, ".ci/run"), encoding="utf-8").read()
    return re.search(r"(^|[\s/;(])" + re.escape(script) + r"($|[\s;)])", ci, re.M) is not None


all_blocks, problems = [], []
for doc in files:
    if not os.path.isfile(os.path.join(root, doc)):
        problems.append(f"{doc}: no such document")
        continue
    b, e = blocks_of(doc)
    all_blocks += b
    problems += e
for b in all_blocks:
    if b.mode == "ci":
        if not os.path.isfile(os.path.join(root, b.arg)):
            problems.append(f"{b.where()}: ci script {b.arg} does not exist")
        elif not ci_calls(b.arg):
            problems.append(f"{b.where()}: ci script {b.arg} is not called from .ci/run")

if list_only:
    for b in all_blocks:
        first = b.text.strip().split("\n")[0]
        how = {"run": "run", "ci": f"ci {b.arg}", "skip": f"skip ({b.arg})"}[b.mode]
        if b.expect is not None:
            how += ", expect " + " ".join(ALWAYS + b.masks)
        print(f"{b.where():24} {how:32} {first}")
for p in problems:
    print(f"check-docs: {p}", file=sys.stderr)
if list_only or problems:
    sys.exit(1 if problems else 0)

# Each document runs in a fresh copy of the checkout, so what it builds or
# writes stays out of the clone and out of the other documents' way.
# Ignored files (build folders) are not copied.
scratch = os.environ.get("CHECK_DOCS_DIR") or tempfile.mkdtemp(prefix="check-docs.")
os.makedirs(scratch, exist_ok=True)
listed = subprocess.run(["git", "-C", root, "ls-files", "-z", "--cached", "--others",
                         "--exclude-standard"], check=True, capture_output=True).stdout


def fresh_copy(name):
    copy = os.path.join(scratch, name, "repo")
    if os.path.exists(os.path.dirname(copy)):
        shutil.rmtree(os.path.dirname(copy))
    os.makedirs(os.path.join(scratch, name, "home"))
    for rel in filter(None, listed.decode().split("\0")):
        src = os.path.join(root, rel)
        if not os.path.lexists(src):
            continue  # deleted in the working tree, not yet in the index
        dst = os.path.join(copy, rel)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        if os.path.islink(src):
            os.symlink(os.readlink(src), dst)
        else:
            shutil.copy2(src, dst)
    return copy, os.path.join(scratch, name, "home")


base_env = {k: v for k, v in os.environ.items()
            if not (k.startswith(("GST_", "DATACACHE_STANDIN_"))
                    or k in ("LD_PRELOAD", "OUT", "BUILD", "XDG_CACHE_HOME"))}
limit = int(os.environ.get("CHECK_DOCS_TIMEOUT", "1800"))

failed = False
for doc in files:
    runnable = [b for b in all_blocks if b.doc == doc and b.mode == "run"]
    if not runnable:
        continue
    copy, home = fresh_copy(doc.strip("/").replace("/", "_"))
    env = dict(base_env, HOME=home)
    # One bash session per document: blocks see what earlier ones did.
    driver = ["set -euo pipefail", f"cd {copy!r}"]
    for n, b in enumerate(runnable):
        path = os.path.join(scratch, f"block-{doc.strip('/').replace('/', '_')}-{b.line}.sh")
        with open(path, "w", encoding="utf-8") as f:
            f.write(b.text)
        # Sourced, not a subshell: exports and cd carry on to the next
        # block. Not on the left of || either, where errexit would not act.
        out = path[:-3] + ".out"
        driver += [f"echo '@@check-docs start {n}' >&2",
                   f"exec 3>&1 4>&2 >{out!r} 2>&1",
                   f"{{ source {path!r}; }} 3>&- 4>&-",
                   "exec 1>&3 2>&4 3>&- 4>&-",
                   f"cat {out!r}",
                   f"echo '@@check-docs done {n}' >&2"]
    log_path = os.path.join(scratch, doc.strip("/").replace("/", "_") + ".log")
    print(f"check-docs: {doc}: {len(runnable)} blocks (log {log_path})", flush=True)
    started, done, t_block = {}, set(), time.monotonic()
    with open(log_path, "w", encoding="utf-8") as log:
        proc = subprocess.Popen(["bash", "--noprofile", "--norc", "-c", "\n".join(driver)],
                                cwd=copy, env=env, stdin=subprocess.DEVNULL,
                                stdout=log, stderr=subprocess.PIPE, text=True,
                                errors="replace", start_new_session=True)
        # A block that hangs is killed with its whole session.
        timer = threading.Timer(limit, lambda: os.killpg(proc.pid, 9))
        timer.start()
        for line in proc.stderr:
            m = re.match(r"@@check-docs (start|done) (\d+)$", line.strip())
            if not m:
                log.write(line)
                log.flush()
                continue
            n = int(m.group(2))
            if m.group(1) == "start":
                started[n] = time.monotonic()
            else:
                done.add(n)
                b = runnable[n]
                seconds = time.monotonic() - started[n]
                diff = None
                if b.expect is not None:
                    with open(os.path.join(scratch, f"block-{doc.strip('/').replace('/', '_')}-{b.line}.out"),
                              encoding="utf-8", errors="replace") as f:
                        diff = differs(f.read(), b, copy)
                if diff is None:
                    print(f"  ok   {b.where():24} {seconds:6.1f}s", flush=True)
                else:
                    failed = True
                    print(f"  FAIL {b.where():24} its output is not the documented block "
                          "(-documented +printed, masked):", flush=True)
                    for l in diff:
                        print("         " + l, flush=True)
        rc = proc.wait()
        if not timer.is_alive() and rc != 0:
            print(f"check-docs: {doc}: killed after {limit}s", flush=True)
        timer.cancel()
    if rc != 0:
        failed = True
        bad = [n for n in started if n not in done]
        shown = log_path
        where = doc
        if bad:
            where = runnable[bad[0]].where()
            shown = os.path.join(scratch, f"block-{doc.strip('/').replace('/', '_')}-{runnable[bad[0]].line}.out")
        print(f"  FAIL {where} (exit {rc}); the end of its output:")
        with open(shown, encoding="utf-8", errors="replace") as f:
            for line in f.readlines()[-30:]:
                print("    " + line.rstrip())

skips = [b for b in all_blocks if b.mode != "run"]
if skips:
    print("check-docs: run elsewhere or not at all:")
    for b in skips:
        how = f"by {b.arg}" if b.mode == "ci" else f"skipped: {b.arg}"
        print(f"  {b.where():24} {how}")
if failed:
    print(f"check-docs: FAILED; the scratch copy is kept in {scratch}")
    sys.exit(1)
if keep:
    print(f"check-docs: scratch copy kept in {scratch}")
else:
    shutil.rmtree(scratch, ignore_errors=True)
print("check-docs: every run block passed")
PY
