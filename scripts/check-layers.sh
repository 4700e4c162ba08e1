#!/usr/bin/env bash
# Checks include direction: a file in a library folder includes only from its own folder and from
# folders before it in the layer order. The order is SPEAKER_MODULES of the top CMakeLists.txt
# (lowest first); the README's layout table must list the same folders in the same order, so the
# two cannot drift apart. tests/, tools/ and bench/ may include anything; a library folder never
# includes from them. Prints every offending line and exits 1 when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

modules=$(sed -n 's/^set(SPEAKER_MODULES \(.*\))$/\1/p' CMakeLists.txt)
[ -n "$modules" ] || { echo "check-layers: no SPEAKER_MODULES list in CMakeLists.txt" >&2; exit 2; }

# Library folders of the README layout table, in table order.
readme=$(sed -n 's/^| `\([a-z]*\)\/` |.*/\1/p' README.md | grep -vxE 'tests|tools|bench|docroot|scripts|fuzz' | tr '\n' ' ')
if [ "${readme% }" != "$modules" ]; then
  echo "check-layers: README layout table ($readme) and SPEAKER_MODULES ($modules) differ" >&2
  exit 1
fi

dirs=()
for m in $modules; do [ -d "$m" ] && dirs+=("$m"); done
find "${dirs[@]}" -type f \( -name '*.h' -o -name '*.cpp' \) | sort |
awk -v modules="$modules" '
BEGIN {
  n = split(modules, order, " ")
  for (i = 1; i <= n; ++i) rank[order[i]] = i
  rank["tests"] = rank["tools"] = rank["bench"] = n + 1
  bad = 0
}
{ files[++count] = $0 }
END {
  for (f = 1; f <= count; ++f) {
    file = files[f]
    split(file, parts, "/")
    own = parts[1]
    line = 0
    while ((getline text < file) > 0) {
      ++line
      if (text !~ /^[ \t]*#[ \t]*include[ \t]*"/)
        continue
      path = text
      sub(/^[^"]*"/, "", path)
      sub(/".*$/, "", path)
      # A relative path counts from the including file.
      if (path ~ /^\.\.?\//) {
        dir = file
        sub(/\/[^\/]*$/, "", dir)
        path = dir "/" path
        while (sub(/[^\/]+\/\.\.\//, "", path)) {}
        gsub(/\.\//, "", path)
      }
      if (path !~ /\//)
        continue  # beside the including file
      top = path
      sub(/\/.*$/, "", top)
      if (!(top in rank) || top == own)
        continue
      if (rank[top] > rank[own]) {
        printf "%s:%d: %s includes from %s/, a later layer\n", file, line, own, top
        bad = 1
      }
    }
    close(file)
  }
  exit bad
}'
