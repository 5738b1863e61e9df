#!/usr/bin/env bash
# The gap check's matrix of random relays (seq_gap_matrix_test) run against the tracker of each
# revision given and of the working tree ("current"), side by side:
#   tools/kestrin/tests/gap_matrix_compare.sh [REV...]
# Each revision is checked out in a worktree of its own, given the working tree's matrix test
# (its source, the support header and its line in tests/CMakeLists.txt), and only that test is
# built (no GUI, no benchmarks). Every revision's table is printed as the test prints it, failed
# cells and all, then the runs told wrong in each cell, one column a revision.
# KESTRIN_MATRIX_SEEDS sets the seeds of each cell (the test's own counts when unset).
# GAPCMP_DIR: where the worktrees and build folders go (default /tmp); GAPCMP_KEEP=1 keeps them.
set -euo pipefail

repo=$(git -C "$(dirname "$0")" rev-parse --show-toplevel)
tests=$repo/tools/kestrin/tests
work=${GAPCMP_DIR:-/tmp}
keep=${GAPCMP_KEEP:-0}
add_line='kestrin_add_test(seq_gap_matrix_test SOURCES seq_gap_matrix_test.cpp LIBS kestrin_core SANITIZE TIMEOUT 900)'

tables=$(mktemp -d)
worktrees=()
cleanup() {
  rm -rf "$tables"
  if [ "$keep" != 1 ]; then
    for wt in "${worktrees[@]}"; do
      git -C "$repo" worktree remove --force "$wt" >/dev/null 2>&1 || true
    done
    rm -rf "$work/gapcmp-current"
  fi
}
trap cleanup EXIT

# build_and_run LABEL SOURCE_DIR: builds the matrix test of SOURCE_DIR into SOURCE_DIR/build and
# runs its tests in parallel, their output in $tables/LABEL.out (in the tests' order).
build_and_run() {
  local label=$1 src=$2 build_dir=${3:-$2/build}
  echo "== $label: building seq_gap_matrix_test in $build_dir" >&2
  if ! (cd "$src" && KESTRIN_BUILD_DIR="$build_dir" KESTRIN_TARGETS=seq_gap_matrix_test \
          scripts/build -DKESTRIN_BUILD_GUI=OFF -DKESTRIN_BUILD_BENCH=OFF -DKESTRIN_WERROR=ON >"$tables/$label.build" 2>&1); then
    echo "== $label: the build failed; its last lines:" >&2
    tail -20 "$tables/$label.build" >&2
    echo "BUILD FAILED" >"$tables/$label.out"
    return
  fi
  local bin=$build_dir/tools/kestrin/tests/seq_gap_matrix_test
  local names=()
  mapfile -t names < <("$bin" --gtest_list_tests --gtest_filter='SeqGapMatrix.*' | awk '/^[^ ]/ {suite=$1} /^  / {print suite $1}')
  echo "== $label: running ${#names[@]} tests" >&2
  local i
  for i in "${!names[@]}"; do
    "$bin" --gtest_filter="${names[$i]}" --gtest_color=no >"$tables/$label.$i" 2>&1 &
  done
  wait || true
  : >"$tables/$label.out"
  for i in "${!names[@]}"; do cat "$tables/$label.$i" >>"$tables/$label.out"; done
}

labels=()
for rev in "$@"; do
  short=$(git -C "$repo" rev-parse --short "$rev^{commit}")
  wt=$work/gapcmp-$short
  if [ -e "$wt" ]; then
    git -C "$repo" worktree remove --force "$wt" >/dev/null 2>&1 || rm -rf "$wt"
  fi
  git -C "$repo" worktree add --detach "$wt" "$short" >/dev/null 2>&1
  worktrees+=("$wt")
  mkdir -p "$wt/tools/kestrin/tests/support"
  cp "$tests/seq_gap_matrix_test.cpp" "$wt/tools/kestrin/tests/"
  cp "$tests/support/seq_gap_relays.hpp" "$wt/tools/kestrin/tests/support/"
  grep -q 'seq_gap_matrix_test' "$wt/tools/kestrin/tests/CMakeLists.txt" ||
    echo "$add_line" >>"$wt/tools/kestrin/tests/CMakeLists.txt"
  build_and_run "$short" "$wt"
  labels+=("$short")
done
build_and_run current "$repo" "$work/gapcmp-current/build"
labels+=(current)

seeds=${KESTRIN_MATRIX_SEEDS:-"the test's own"}
for label in "${labels[@]}"; do
  echo
  echo "==== $label (seeds a cell: $seeds)"
  grep -E '^(matrix|BUILD FAILED)|^\[ +(OK|FAILED) +\] .* \([0-9]+ ms\)$' "$tables/$label.out" || true
done

# Side by side: the runs told wrong (and those with a loss never told) of each cell, by revision.
echo
echo "==== runs told wrong / runs (with a loss never told), by revision"
for label in "${labels[@]}"; do
  awk -F' [|] ' -v label="$label" '$1 == "matrix" {
      name = $2; sub(/ +$/, "", name)
      split($3, runs, " "); split($4, wrong, " "); split($5, untold, " ")
      print label "\t" name "\t" wrong[2] "/" runs[2] " (" untold[3] ")"
    }' "$tables/$label.out"
done | awk -F'\t' -v order="${labels[*]}" '
  BEGIN { n = split(order, cols, " ") }
  { if (!($2 in seen)) { seen[$2] = 1; cells[++m] = $2 } cell[$2, $1] = $3 }
  END {
    printf "%-84s", "cell"
    for (c = 1; c <= n; c++) printf "  %-16s", cols[c]
    printf "\n"
    for (k = 1; k <= m; k++) {
      printf "%-84s", cells[k]
      for (c = 1; c <= n; c++) printf "  %-16s", ((cells[k], cols[c]) in cell ? cell[cells[k], cols[c]] : "-")
      printf "\n"
    }
  }'
