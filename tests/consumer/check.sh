#!/bin/sh
# The installed package as other projects use it: installed into a scratch
# prefix, then found by CMake (both kinds of library, and the build tree
# itself) and by pkg-config (after the installation is moved elsewhere), each
# consumer compiled as C++11 with gcc and with clang.
#   check.sh BUILD_DIR
set -eu
build=$(cd "$1" && pwd)
src=$(dirname "$0")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
lib=$(ls -d "$work"/prefix/lib*/ | head -n 1)
test -x "$work/prefix/bin/setwaitmt"
test -x "$work/prefix/bin/pvwatch"
test -f "$lib/libzuvodAV.a"
test -L "$lib/libzuvodAV.so"
soname=$(objdump -p "$lib/libzuvodAV.so" | sed -n 's/^ *SONAME *//p')
test "$soname" = "libzuvodAV.so.0.4" || { echo "soname: $soname"; exit 1; }

expect() { # PROGRAM: the line an unlinked PV prints, and over pvAccess a live one's
    out=$("$1")
    test "$out" = " = <not connected> UNDEFINED" || { echo "$1 printed: $out"; exit 1; }
    # the kit's pvAccess kind, loaded at the first pva:// name (run behind a softIocPVA)
    if [ -n "${pva-}" ]; then
        out=$("$1" pva://TEST:AO 2>&1) || true
        test "$out" = "pva://TEST:AO = 1.50 V DOUBLE" || { echo "$1 pva://TEST:AO printed: $out"; exit 1; }
    fi
}
pva=""
if ls "$lib"/libzuvodAV-pva.so >/dev/null 2>&1; then
    pva=yes
    test -n "${EPICS_PVA_ADDR_LIST-}" || { echo "no test IOC to read over pvAccess"; exit 1; }
fi

compilers="g++"
if command -v clang++ >/dev/null; then
    compilers="g++ clang++"
else
    echo "clang++ is not installed: the consumers are built with g++ only"
fi
for cxx in $compilers; do
    for target in zuvodAV::zuvodAV zuvodAV::zuvodAV_shared; do
        dir="$work/cmake-$cxx-$(echo "$target" | tr ':' '_')"
        cmake -S "$src" -B "$dir" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$work/prefix" \
            -DZUVODAV_TARGET="$target" -DCMAKE_CXX_STANDARD=11 -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" >/dev/null
        cmake --build "$dir" >/dev/null
        expect "$dir/consumer"
    done
    # the build tree, without installing
    dir="$work/tree-$cxx"
    cmake -S "$src" -B "$dir" -DCMAKE_CXX_COMPILER="$cxx" -DzuvodAV_DIR="$build" -DCMAKE_CXX_STANDARD=11 >/dev/null
    cmake --build "$dir" >/dev/null
    expect "$dir/consumer"
done

# pkg-config, from an installation moved after the fact
mv "$work/prefix" "$work/moved"
pc=$(ls -d "$work"/moved/lib*/pkgconfig | head -n 1)
base=$(PKG_CONFIG_PATH="$pc" pkg-config --variable=epics_base zuvodAV)
for cxx in $compilers; do
    # the compiler headers of the other compiler, where the base has them
    # (a base built with gcc keeps clang's in its source tree)
    define=""
    kind=$("$cxx" --version | grep -q clang && echo clang || echo gcc)
    built=$(PKG_CONFIG_PATH="$pc" pkg-config --variable=epics_compiler_includedir zuvodAV)
    if [ "$(basename "$built")" != "$kind" ]; then
        for dir in "$base/include/compiler/$kind" "$base/modules/libcom/src/osi/compiler/$kind"; do
            if [ -d "$dir" ]; then define="--define-variable=epics_compiler_includedir=$dir"; break; fi
        done
    fi
    # shellcheck disable=SC2046,SC2086
    "$cxx" -std=c++11 -Wall -Wextra -Werror -o "$work/pc-$cxx" "$src/main.cc" \
        $(PKG_CONFIG_PATH="$pc" pkg-config $define --cflags --libs zuvodAV)
    expect "$work/pc-$cxx"
done
echo "installed package found and used"
