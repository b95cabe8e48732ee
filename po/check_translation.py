#!/usr/bin/env python3
"""Checks that a translation covers the build's template: every message has a translation that
is neither empty nor fuzzy and keeps the {names} of its original, and msgfmt --check accepts the
file (its header, and each c-format text against its original).

    check_translation.py TEMPLATE.pot LANGUAGE.po

Prints each message that fails and exits 1; exits 0 when there is none."""
import re
import subprocess
import sys
import tempfile

NAME = re.compile(r"\{([A-Za-z_][A-Za-z0-9_]*)\}")


def run(*words):
    return subprocess.run(words, capture_output=True, text=True)


def entries(po_text):
    """(flags, msgid, [msgstr...]) of every message but the header, from msgcat --no-wrap text."""
    for block in po_text.strip().split("\n\n"):
        flags, fields, current = "", {}, None
        for line in block.split("\n"):
            if line.startswith("#,"):
                flags += line[2:]
            elif line.startswith("#"):
                continue
            else:
                match = re.match(r'^(msgid|msgid_plural|msgstr(?:\[\d+\])?) "(.*)"$', line)
                if match:
                    current = match.group(1)
                    fields[current] = match.group(2)
                elif current is not None and line.startswith('"'):
                    fields[current] += line[1:-1]
        if not fields.get("msgid"):
            continue
        strings = [value for key, value in fields.items() if key.startswith("msgstr")]
        yield flags, fields["msgid"], strings


def main(template, translation):
    problems = []
    checked = run("msgfmt", "--check", "--output-file=/dev/null", translation)
    if checked.returncode != 0:
        problems.append("msgfmt --check refuses " + translation + ":\n" + checked.stderr.strip())
    with tempfile.NamedTemporaryFile(suffix=".po") as merged:
        # What po-update would make of the file: a message of the template that the translation
        # lacks comes out empty, one whose original changed comes out fuzzy.
        merging = run("msgmerge", "--quiet", "--no-wrap", "--output-file=" + merged.name, translation, template)
        if merging.returncode != 0:
            problems.append("msgmerge failed:\n" + merging.stderr.strip())
        else:
            text = run("msgcat", "--no-wrap", "--no-location", merged.name).stdout
            for flags, msgid, strings in entries(text):
                if "fuzzy" in flags:
                    problems.append("fuzzy: " + msgid)
                elif not strings or any(not value for value in strings):
                    problems.append("untranslated: " + msgid)
                else:
                    wanted = set(NAME.findall(msgid))
                    for value in strings:
                        if set(NAME.findall(value)) != wanted:
                            problems.append("the {names} differ from the original's: " + msgid + " -> " + value)
    for problem in problems:
        print(translation + ": " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1], sys.argv[2]))
