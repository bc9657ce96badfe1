#!/usr/bin/env bash
# Fails when a C++ file of the tree differs from what clang-format makes of
# it under .clang-format; prints the files and the first differences.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t files < <(find winport parser taskdb language reader host desktop tests bench \
  \( -name '*.cpp' -o -name '*.h' \) -type f | sort)
bad=()
for f in "${files[@]}"; do
  if ! clang-format --dry-run --Werror "$f" >/dev/null 2>&1; then bad+=("$f"); fi
done
if ((${#bad[@]})); then
  echo "not formatted with clang-format ($(clang-format --version)):"
  for f in "${bad[@]}"; do
    echo "  $f"
    clang-format "$f" | diff -u "$f" - | head -n 20 || true
  done
  echo "run: clang-format -i FILE..."
  exit 1
fi
echo "format: ${#files[@]} files as clang-format lays them out"
