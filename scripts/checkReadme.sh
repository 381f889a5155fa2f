#!/usr/bin/env bash
# Checks that every C++ block of the README, and of docs/guide.md, is code
# that is built: each fenced C++ block follows one of
#   <!-- file: PATH -->          the block is the file PATH, word for word
#   <!-- excerpt: PATH#NAME -->  the block is the part of PATH between two
#                                lines `// [NAME]`, without their common
#                                indentation
# (PATH from the repository root), and every file under examples/readme/
# (examples/guide/) is quoted or excerpted. Run by CI; the files themselves
# are built and run by the test suite (tests readme_example, readme_keeper,
# guide_*), with the driver's one include only.
#   checkReadme.sh [DOCUMENT EXAMPLES_DIR]   (default: both pairs)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -eq 0 ]; then
  "$0" README.md examples/readme && exec "$0" docs/guide.md examples/guide
fi
readme=$1
examples=$2
status=0
quoted=()

# The fenced block right after the line $1.
block_after() {
  awk -v want="$1" '
    found == 0 && $0 == want { found = 1; next }
    found == 1 && /^```/ { found = 2; next }
    found == 2 && /^```$/ { exit }
    found == 2 { print }' "$readme"
}

# The lines between the two `// [NAME]` lines of a file, dedented.
excerpt_of() {
  awk -v mark="// [$2]" '
    { line = $0; sub(/^[ \t]+/, "", line) }
    line == mark { n++; next }
    n == 1 { print }' "$1" |
    awk '{ lines[NR] = $0; if ($0 ~ /[^ ]/) { match($0, /^ */); if (min == "" || RLENGTH < min) min = RLENGTH } }
         END { for (i = 1; i <= NR; i++) print substr(lines[i], min + 1) }'
}

compare() { # what, block, expected text
  if [ "$2" != "$3" ]; then
    echo "checkReadme: the block quoting $1 differs from it:" >&2
    diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") >&2 || true
    status=1
  fi
}

while IFS= read -r path; do
  quoted+=("$path")
  if [ ! -f "$path" ]; then
    echo "checkReadme: $readme quotes $path, which does not exist" >&2
    status=1
  else
    compare "$path" "$(block_after "<!-- file: $path -->")" "$(cat "$path")"
  fi
done < <(sed -n 's/^<!-- file: \(.*\) -->$/\1/p' "$readme")

excerpts=0
while IFS= read -r excerpt; do
  path=${excerpt%%#*}
  name=${excerpt#*#}
  quoted+=("$path")
  excerpts=$((excerpts + 1))
  if [ ! -f "$path" ] || [ "$(grep -c "^[[:space:]]*// \[$name\]$" "$path")" != 2 ]; then
    echo "checkReadme: $readme excerpts $excerpt: $path has no two lines // [$name]" >&2
    status=1
  else
    compare "$excerpt" "$(block_after "<!-- excerpt: $excerpt -->")" "$(excerpt_of "$path" "$name")"
  fi
done < <(sed -n 's/^<!-- excerpt: \(.*\) -->$/\1/p' "$readme")

# No C++ block the build does not see.
while IFS= read -r line; do
  echo "checkReadme: the C++ block at $readme:$line is neither quoted (<!-- file: -->) nor excerpted" \
    "(<!-- excerpt: -->) from a built file" >&2
  status=1
done < <(awk '/^```(cpp|c\+\+)$/ && prev !~ /^<!-- (file|excerpt): .* -->$/ { print NR } { prev = $0 }' "$readme")

for f in "$examples"/*; do
  printf '%s\n' "${quoted[@]}" | grep -qx "$f" || { echo "checkReadme: $f is not quoted in $readme" >&2; status=1; }
done
[ "$status" -eq 0 ] && echo "checkReadme: ${#quoted[@]} quoted files and excerpts match ($excerpts excerpts)"
exit "$status"
