#!/bin/sh
# The kit's native EPICS build and a consumer in the EPICS way: a copy of the
# kit's sources is built with EPICS make against EPICS_BASE; then an
# application made with makeBaseApp.pl, whose configure/RELEASE names ZUVODAV
# and EPICS_BASE, links the library and reads a channel of the test IOC.  The
# same application is built again against the CMake build's installation.
#   check-epics.sh EPICS_BASE KIT_SOURCE_DIR CMAKE_BUILD_DIR   (behind softioc.py run)
set -eu
# Whatever make runs this (ctest under "make test EPICS_BASE=..."), its
# command-line variables must not reach EPICS make, which takes EPICS_BASE
# from configure/RELEASE files only.
unset MAKEFLAGS MFLAGS MAKEOVERRIDES
base=$1
kit=$2
build=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
arch=$(perl "$base/lib/perl/EpicsHostArch.pl")

# the module: the source folders it builds from, and its top
mkdir "$work/kit"
for dir in pvclient pvshow pvtrace pvwatch chanpoll setwait epics; do
    cp -R "$kit/$dir" "$work/kit/"
done
rm -rf "$work/kit/epics/bin" "$work/kit/epics/lib" "$work/kit/epics/include" \
    "$work/kit/epics/configure/RELEASE.local" "$work/kit/epics/configure/O."* "$work/kit/epics/zuvodAVApp/src/O."*
printf 'EPICS_BASE = %s\n' "$base" > "$work/kit/epics/configure/RELEASE.local"
make -C "$work/kit/epics" > "$work/module.log" 2>&1 || { cat "$work/module.log"; exit 1; }
if grep -i "warning" "$work/module.log"; then echo "the EPICS build warns"; exit 1; fi
for program in pvshow pvtrace pvwatch chanpoll setwait setwaitmt; do
    test -x "$work/kit/epics/bin/$arch/$program"
done
test -f "$work/kit/epics/include/zuvodAV.h"
test -f "$work/kit/epics/lib/$arch/libzuvodAV.a"
test -L "$work/kit/epics/lib/$arch/libzuvodAV.so"

# the application, as makeBaseApp.pl makes one, against the kit at TOP
application() { # TOP NAME
    mkdir "$work/$2"
    (
        cd "$work/$2"
        "$base/bin/$arch/makeBaseApp.pl" -u tester -t support consumer > /dev/null
        sed -i "s|^EPICS_BASE *=.*|ZUVODAV = $1\nEPICS_BASE = $base|" configure/RELEASE
        grep -q "^ZUVODAV = " configure/RELEASE
        cp "$kit/tests/consumer/epics/Makefile" "$kit/tests/consumer/main.cc" consumerApp/src/
        make > "$work/$2.log" 2>&1 || { cat "$work/$2.log"; exit 1; }
    )
    out=$("$work/$2/bin/$arch/consumer" TEST:AO)
    test "$out" = "TEST:AO = 1.50 V DOUBLE" || { echo "the EPICS consumer of $1 printed: $out"; exit 1; }
}
application "$work/kit/epics" app
out=$("$work/kit/epics/bin/$arch/pvshow" TEST:AO)
test "$out" = "TEST:AO = 1.50 V SEVR=NO_ALARM STAT=NO_ALARM" || { echo "the EPICS build's pvshow printed: $out"; exit 1; }

# the kit as "make install PREFIX=..." leaves it, named in RELEASE the same way
cmake --install "$build" --prefix "$work/prefix" > /dev/null
application "$work/prefix" app-installed
ldd "$work/app-installed/bin/$arch/consumer" | grep -q "$work/prefix/lib/$arch/libzuvodAV.so" \
    || { echo "the consumer of the installed kit does not load its library:"; ldd "$work/app-installed/bin/$arch/consumer"; exit 1; }
echo "native EPICS build, an installed kit, and their consumers built and run"
