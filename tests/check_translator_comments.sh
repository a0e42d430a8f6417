#!/bin/bash
# Every text with a placeholder reaches the translators with its comment:
# xgettext takes a "Translators:" comment only when nothing but white space
# lies between it and the line of the text, so a statement in between loses
# it unseen. Extracts the program's texts as the template is made (the
# keywords of po/meson.build) and names each placeholder text without one.
#   check_translator_comments.sh SOURCE_ROOT
set -euo pipefail
root="$1"
cd "$root"
mapfile -t sources < <(grep -v '^#' po/POTFILES.in | grep -E '\.(cpp|hh)$')
template="$(mktemp)"
trap 'rm -f "$template"' EXIT
xgettext --language=C++ --from-code=UTF-8 --add-comments=Translators \
    --keyword=_ --keyword=N_ --keyword=C_:1c,2 --keyword=NC_:1c,2 \
    --keyword=g_dngettext:2,3 --keyword=g_dpgettext2:2c,3 \
    --keyword=translated_format --keyword=translated_format_in:1c,2 \
    --keyword=translated_plural_format:1,2 \
    --output="$template" "${sources[@]}"

# One entry per paragraph: a placeholder text ("#, c++-format") needs a
# "#." comment.
missing="$(awk -v RS= '/\n#, [^\n]*c\+\+-format/ && !/(^|\n)#\. / {
    match($0, /\nmsgid "[^\n]*/); print substr($0, RSTART + 1, RLENGTH - 1)
}' "$template")"
if [[ -n "$missing" ]]; then
    echo "texts with placeholders and no comment for translators:"
    echo "$missing"
    exit 1
fi
count="$(grep -c 'c++-format' "$template")"
echo "$count texts with placeholders, each with its comment"
