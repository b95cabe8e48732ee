#!/bin/sh
# The translation check fails on each kind of gap it is there to catch, and passes a complete
# translation, on a template of three messages.
#
# Usage: check_translation_test.sh CHECK-SCRIPT
set -eu
check=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/template.pot" <<'POT'
msgid ""
msgstr ""
"Content-Type: text/plain; charset=UTF-8\n"

msgid "Connected"
msgstr ""

msgid "Reconnecting in {seconds} s."
msgstr ""

#, c-format
msgid "Started with: %s"
msgstr ""
POT

# One translation a line: the three msgstr, and whether the check must pass and what it must say.
header='msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n"Language: de\\n"\n'
status=0
while IFS='|' read -r name connected reconnecting started flag expect said; do
    {
        printf "$header"
        printf '\n%bmsgid "Connected"\nmsgstr "%s"\n' "$flag" "$connected"
        printf '\nmsgid "Reconnecting in {seconds} s."\nmsgstr "%s"\n' "$reconnecting"
        printf '\n#, c-format\nmsgid "Started with: %%s"\nmsgstr "%s"\n' "$started"
    } >"$work/$name.po"
    if output=$(python3 "$check" "$work/template.pot" "$work/$name.po" 2>&1); then result=pass; else result=fail; fi
    if [ "$result" != "$expect" ] || ! printf '%s\n' "$output" | grep -qF -- "$said"; then
        echo "FAIL $name: expected $expect with '$said', got $result:"
        printf '%s\n' "$output"
        status=1
    else
        echo "ok   $name"
    fi
done <<'CASES'
complete|Verbunden|Neue Verbindung in {seconds} s.|Gestartet mit: %s||pass|
untranslated|Verbunden||Gestartet mit: %s||fail|untranslated: Reconnecting in {seconds} s.
fuzzy|Verbunden|Neue Verbindung in {seconds} s.|Gestartet mit: %s|#, fuzzy\n|fail|fuzzy: Connected
lost name|Verbunden|Neue Verbindung in {sekunden} s.|Gestartet mit: %s||fail|the {names} differ
bad c-format|Verbunden|Neue Verbindung in {seconds} s.|Gestartet mit: %d||fail|msgfmt --check refuses
CASES
exit $status
