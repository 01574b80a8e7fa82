#!/usr/bin/python3
"""Keeps a man page true to its program or file.

  check_man.py PAGE --program PROG [PROG...]   options of PROG --help
  check_man.py PAGE --keys INI                 keys of an example INI file

For a program: every option its --help mentions (and every option of each
command its help lists, from "PROG COMMAND --help") must appear in the page,
every command must be named there, and an option the page documents as an
item of its own must still be in some --help. For an INI file: every key of
the example (commented out or not) must be in the page. groff must render
the page without a warning. One line per fault; exit 1 when there is any.
"""
import re
import shlex
import subprocess
import sys

# An option as help texts write it: a dash or two and a letter, standing
# after a space, a bracket, a comma or a bar (not inside "sub-frame").
OPTION = re.compile(r"(?:^|(?<=[\s\[(,|]))(--?[A-Za-z][A-Za-z0-9-]*)")
FONT_MACROS = {"B", "I", "SM", "SB"}
ALTERNATING = {"BR", "RB", "BI", "IB", "IR", "RI"}


def roff_text(line):
    """The text a roff line shows, near enough to find words in it."""
    for esc, plain in (("\\-", "-"), ("\\(aq", "'"), ("\\(dq", '"'), ("\\(hy", "-"),
                       ("\\&", ""), ("\\c", ""), ("\\e", "\\")):
        line = line.replace(esc, plain)
    line = re.sub(r"\\f[BIRP]|\\f\(..|\\f\[[^]]*\]", "", line)
    if not line.startswith("."):
        return line
    macro, _, rest = line[1:].partition(" ")
    try:
        args = shlex.split(rest, posix=True)
    except ValueError:
        args = rest.split()
    if macro in ALTERNATING:
        return "".join(args)
    if macro in FONT_MACROS or macro in {"TP", "IP", "SH", "SS", "TH"}:
        return " ".join(args)
    return ""


def page_lines(path):
    with open(path, encoding="utf-8") as f:
        raw = f.read().splitlines()
    return raw, [roff_text(line) for line in raw]


def documented_items(raw, text):
    """Options the page defines as items: the first word after each .TP."""
    items = set()
    for i, line in enumerate(raw[:-1]):
        if line.strip() == ".TP":
            head = text[i + 1].split()
            if head and OPTION.fullmatch(head[0].rstrip(",")):
                items.add(head[0].rstrip(","))
    return items


def run_help(argv):
    try:
        out = subprocess.run(argv + ["--help"], capture_output=True, text=True, timeout=30,
                             stdin=subprocess.DEVNULL)
    except (OSError, subprocess.TimeoutExpired) as e:
        return None, str(e)
    help_text = out.stdout + out.stderr
    if not help_text.strip():
        return None, f"exit {out.returncode} and no output"
    return help_text, None


def commands_of(prog, help_text):
    """Commands a help lists: a "Commands:" block, and the word after the
    program's name on its usage lines (zelcam-sim run, list-families)."""
    names = []
    block = False
    for line in help_text.splitlines():
        if re.match(r"^\s*Commands:\s*$", line):
            block = True
            continue
        if block:
            m = re.match(r"^\s+([a-z][\w-]*)\s", line)
            if m:
                names.append(m.group(1))
                continue
            if not line.strip():
                block = False
        m = re.match(r"^(?:usage:)?\s*" + re.escape(prog) + r"\s+([a-z][\w-]*)\b", line)
        if m:
            names.append(m.group(1))
    return list(dict.fromkeys(n for n in names if n != "help"))


def words(text):
    return set(re.findall(r"[\w.{}:-]+", " ".join(text)))


def check_program(page, progs, faults):
    raw, text = page_lines(page)
    in_page = set(OPTION.findall(" ".join(text)))
    page_words = words(text)
    from_help = set()
    for prog_path in progs:
        prog = prog_path.rsplit("/", 1)[-1]
        help_text, err = run_help([prog_path])
        if help_text is None:
            faults.append(f"{prog} --help: {err}")
            continue
        helps = [("", help_text)]
        for cmd in commands_of(prog, help_text):
            if cmd not in page_words:
                faults.append(f"{page}: command {cmd} of {prog} is not in the page")
            sub, err = run_help([prog_path, cmd])
            if sub is None:
                faults.append(f"{prog} {cmd} --help: {err}")
            else:
                helps.append((cmd, sub))
        for cmd, text_of in helps:
            for opt in OPTION.findall(text_of):
                from_help.add(opt)
                if opt not in in_page:
                    where = f"{prog} {cmd}".strip()
                    faults.append(f"{page}: option {opt} of {where} is not in the page")
    for opt in sorted(documented_items(raw, text) - from_help):
        faults.append(f"{page}: documents {opt}, which no --help mentions")


def check_keys(page, ini, faults):
    _, text = page_lines(page)
    page_words = words(text)
    with open(ini, encoding="utf-8") as f:
        for line in f:
            m = re.match(r"^[;#]?\s*([A-Za-z][A-Za-z0-9]*)\s*=", line)
            if m and m.group(1) not in page_words:
                faults.append(f"{page}: key {m.group(1)} of {ini} is not in the page")


def check_render(page, faults):
    out = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", page],
                         capture_output=True, text=True, timeout=30)
    for line in (out.stderr.strip().splitlines() or []):
        faults.append(f"{page}: groff: {line}")
    if out.returncode != 0 and not out.stderr.strip():
        faults.append(f"{page}: groff exit {out.returncode}")


def main(argv):
    if len(argv) < 4 or argv[2] not in ("--program", "--keys"):
        print(__doc__, file=sys.stderr)
        return 2
    page, mode, rest = argv[1], argv[2], argv[3:]
    faults = []
    if mode == "--program":
        check_program(page, rest, faults)
    else:
        check_keys(page, rest[0], faults)
    check_render(page, faults)
    for f in faults:
        print(f)
    print(f"{page}: {'ok' if not faults else f'{len(faults)} fault(s)'}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
