#!/bin/sh
# Installs the build tree into a scratch prefix, then builds and runs a project
# that finds it with find_package(zuvodAV), its header compiled as C++11.
set -eu
build=$1
src=$(dirname "$0")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$src" -B "$work/build" -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_CXX_STANDARD=11 \
    -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" >/dev/null
cmake --build "$work/build" >/dev/null
out=$("$work/build/consumer")
test "$out" = " = <not connected> UNDEFINED" || { echo "consumer printed: $out"; exit 1; }
test -x "$work/prefix/bin/setwaitmt"
test -f "$work/prefix/lib/pkgconfig/zuvodAV.pc"
echo "installed package found and used"
