#!/usr/bin/env bash
# Builds the relay decoder's libFuzzer target with clang and runs it from the seed corpus.
# Fails when the fuzzer finds a crash, a sanitizer report or a broken invariant; the input that
# did it is left in the output directory as crash-*, leak-*, timeout-* or oom-*.
#
# usage: run_fuzz.sh [clang++] [kestrin source dir] [output dir]
# KESTRIN_FUZZ_SECONDS: how long to fuzz (default 60).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
cxx=${1:-clang++-14}
src=${2:-$(cd "$here/../.." && pwd)}
out=${3:-$PWD/fuzz-out}
seconds=${KESTRIN_FUZZ_SECONDS:-60}

mkdir -p "$out"
bin="$out/decode_fuzz"
"$cxx" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -fno-omit-frame-pointer -Wall -Wextra \
  -I"$src/include" -I"$src/src" \
  "$here/decode_fuzz.cpp" "$src/src/msgpack/reader.cpp" "$src/src/relay.cpp" \
  -o "$bin"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$here"/corpus/* "$work/"

# -max_len: room for nesting past the depth limit and for long lists of rows.
"$bin" -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$out/" "$work"
