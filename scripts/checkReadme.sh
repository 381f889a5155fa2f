#!/usr/bin/env bash
# Checks that every code block the README quotes from a file is that file,
# word for word, and that every file under examples/readme/ is quoted. A
# quoted block is a fenced block right after a line
#   <!-- file: PATH -->
# (PATH from the repository root). Run by CI; the files themselves are
# built and run by the test suite (test readme_example).
set -euo pipefail
cd "$(dirname "$0")/.."
readme=${1:-README.md}
status=0
quoted=()
while IFS= read -r path; do
  quoted+=("$path")
  block=$(awk -v want="<!-- file: $path -->" '
    found == 0 && $0 == want { found = 1; next }
    found == 1 && /^```/ { found = 2; next }
    found == 2 && /^```$/ { exit }
    found == 2 { print }' "$readme")
  if [ ! -f "$path" ]; then
    echo "checkReadme: $readme quotes $path, which does not exist" >&2
    status=1
  elif [ "$block" != "$(cat "$path")" ]; then
    echo "checkReadme: the block quoting $path differs from the file:" >&2
    diff <(printf '%s\n' "$block") "$path" >&2 || true
    status=1
  fi
done < <(sed -n 's/^<!-- file: \(.*\) -->$/\1/p' "$readme")
for f in examples/readme/*; do
  printf '%s\n' "${quoted[@]}" | grep -qx "$f" || { echo "checkReadme: $f is not quoted in $readme" >&2; status=1; }
done
[ "$status" -eq 0 ] && echo "checkReadme: ${#quoted[@]} quoted files match"
exit "$status"
