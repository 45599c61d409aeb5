#!/usr/bin/env bash
# Set-up for a fresh machine: the build tools, and an EPICS base to build against.
#
# Prints the EPICS base directory to use as its only line on standard output;
# progress goes to standard error.
#
#   EPICS_BASE=/opt/epics/base cmake/bootstrap.sh   checks a site's own base
#   cmake/bootstrap.sh                              builds (once) and caches 7.0.3.1
#   cmake/bootstrap.sh --bench                      also the benchmarks' tools
#   cmake/bootstrap.sh --reliability                also fuzzing's and the analysers' tools
set -Eeuo pipefail

bench=
reliability=
[ "${1:-}" = "--bench" ] && bench=1
[ "${1:-}" = "--reliability" ] && reliability=1

EPICS_VERSION=7.0.3.1
cache_root="${XDG_CACHE_HOME:-$HOME/.cache}/zuvodAV"
cached_base="$cache_root/epics-base-$EPICS_VERSION"

say() { printf '[setup] %s\n' "$*" >&2; }
die() { printf '[setup] error: %s\n' "$*" >&2; exit 1; }
# Every step below that can fail says what failed and what to do; this is the
# net under them, so that no failure ends with a bare exit status. Only the
# script's own shell speaks: a failure inside $(...) is reported once, by the
# assignment that it fails.
trap 'status=$?; [ "$BASHPID" = "$$" ] && printf "[setup] error: cmake/bootstrap.sh, line %s: \"%s\" failed with status %s; rerun with \"bash -x cmake/bootstrap.sh\" to see the step\n" "$LINENO" "$BASH_COMMAND" "$status" >&2' ERR

# --- tools -------------------------------------------------------------------
# Debian package per tool; the Python modules are checked with Debian's own
# python3, which is the one the program tests run with.
missing=()
command -v cmake >/dev/null || missing+=(cmake)
command -v g++ >/dev/null || missing+=(g++)
command -v make >/dev/null || missing+=(make)
command -v perl >/dev/null || missing+=(perl)
# the installed package's consumers (pkg-config's, and the soname check)
command -v pkg-config >/dev/null || missing+=(pkgconf)
command -v objdump >/dev/null || missing+=(binutils)
[ -x /usr/bin/python3 ] || missing+=(python3)
/usr/bin/python3 -c 'import pytest' 2>/dev/null || missing+=(python3-pytest)
/usr/bin/python3 -c 'import pexpect' 2>/dev/null || missing+=(python3-pexpect)
[ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
# the test network's partitions (cut at its bridge)
command -v nft >/dev/null || [ -x /usr/sbin/nft ] || missing+=(nftables)
if [ -n "$bench" ]; then
    # the tools that measure, the plot, and pyepics, the reader most EPICS
    # users would compare with (-I: the package, not this kit's epics/ folder)
    /usr/bin/python3 -c 'import matplotlib' 2>/dev/null || missing+=(python3-matplotlib)
    /usr/bin/python3 -I -c 'import epics' 2>/dev/null || missing+=(python3-pyepics)
    command -v heaptrack >/dev/null || missing+=(heaptrack)
    command -v perf >/dev/null || missing+=(linux-perf)
fi
if [ -n "$reliability" ]; then
    # libFuzzer comes with clang's runtime libraries
    command -v clang++ >/dev/null || missing+=(clang)
    ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 ||
        missing+=(libclang-rt-dev)
    command -v clang-tidy >/dev/null || missing+=(clang-tidy)
    command -v clang-format >/dev/null || missing+=(clang-format)
    command -v cppcheck >/dev/null || missing+=(cppcheck)
    command -v valgrind >/dev/null || missing+=(valgrind)
fi
if [ -z "${EPICS_BASE:-}" ] && [ ! -f "$cached_base/.complete" ]; then
    command -v dpkg-source >/dev/null || missing+=(dpkg-dev)
fi

# apt's and dpkg's locks: a new machine's unattended upgrades hold them for
# its first minutes.  A call of apt that finds one held (apt names the lock,
# and its holder where it can) is made again once it is free: said once, for
# whom, and for how long at most (ZUVODAV_APT_LOCK_WAIT seconds).
apt_lock_wait=${ZUVODAV_APT_LOCK_WAIT:-600}
case $apt_lock_wait in '' | *[!0-9]*) die "ZUVODAV_APT_LOCK_WAIT=$apt_lock_wait: give a whole number of seconds" ;; esac
# apt_run LOG COMMAND...: COMMAND, its output into LOG, waiting out a held lock.
apt_run() {
    local log=$1 start lock holder
    shift
    start=$SECONDS
    lock=
    while :; do
        LC_ALL=C "$@" >"$log" 2>&1 && return 0
        # "E: Could not get lock FILE. It is held by process PID (NAME)", or
        # "E: Could not get lock FILE - open (11: Resource temporarily unavailable)"
        holder=$(sed -n 's/^E: Could not get lock \([^ ]*[^. ]\)[. ].*/\1/p' "$log" | head -n 1)
        [ -n "$holder" ] || return 1
        lock=$holder
        holder=$(sed -n 's/^E: Could not get lock [^ ]*\. It is held by \(process [0-9]* (.*)\).*/\1/p' "$log" | head -n 1)
        holder=${holder:-a process apt does not name}
        if [ $(( SECONDS - start )) -ge "$apt_lock_wait" ]; then
            cat "$log" >&2
            die "apt's lock $lock is still held by $holder after $apt_lock_wait s; let it finish (a new machine's unattended upgrades take some minutes), or wait longer with ZUVODAV_APT_LOCK_WAIT=SECONDS"
        fi
        if [ "$lock" != "${apt_lock_said:-}" ]; then
            say "waiting for apt's lock $lock, held by $holder, for at most $apt_lock_wait s (ZUVODAV_APT_LOCK_WAIT)"
            apt_lock_said=$lock
        fi
        sleep 2
    done
}

apt_updated=
apt_update_once() {
    [ -n "$apt_updated" ] && return 0
    say "apt-get update"
    mkdir -p "$cache_root" || die "cannot create the cache directory $cache_root; set XDG_CACHE_HOME to a writable directory"
    apt_run "$cache_root/apt-update.log" apt-get update -qq || {
        cat "$cache_root/apt-update.log" >&2
        die "apt-get update failed (its messages are above): check the machine's apt sources and its network"
    }
    apt_updated=1
}

if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
        die "missing tools; install them with: sudo apt-get install ${missing[*]}"
    fi
    apt_update_once
    say "installing ${missing[*]}"
    apt_run "$cache_root/apt-install.log" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" || {
        tail -n 20 "$cache_root/apt-install.log" >&2
        die "apt-get install ${missing[*]} failed"
    }
fi

# --- a site's own EPICS base ---------------------------------------------------
if [ -n "${EPICS_BASE:-}" ]; then
    # CMake checks the layout in detail; here only what the tests need to run.
    [ -d "$EPICS_BASE" ] || die "EPICS_BASE=$EPICS_BASE is not a directory"
    printf '%s\n' "$EPICS_BASE"
    exit 0
fi

# --- the cached base -----------------------------------------------------------
# .complete: libcom, ca and database are built; .complete-pva: pvData,
# pvAccess, normativeTypes and pva2pva on top of them (softIocPVA).
if [ -f "$cached_base/.complete" ] && [ -f "$cached_base/.complete-pva" ]; then
    say "EPICS base $EPICS_VERSION: $cached_base (cached)"
    printf '%s\n' "$cached_base"
    exit 0
fi

mkdir -p "$cache_root" ||
    die "cannot create the cache directory $cache_root; set XDG_CACHE_HOME to a writable directory, or EPICS_BASE to an existing EPICS base"
# One build at a time per user, whatever the number of clones building.
exec 9>"$cache_root/.lock"
flock 9

jobs=$(nproc 2>/dev/null || echo 2)
log="$cache_root/epics-base-build.log"
# The pvAccess modules, into a base whose Channel Access modules are built:
# the end of a fresh build, and once for a base cached before they were.
build_pva() {
    local host_arch start
    host_arch=$(perl "$cached_base/src/tools/EpicsHostArch.pl") && [ -n "$host_arch" ] ||
        die "EPICS base's EpicsHostArch.pl named no host architecture (perl $cached_base/src/tools/EpicsHostArch.pl)"
    say "building EPICS base's pvAccess modules (pvData, pvAccess, normativeTypes, pva2pva) with $jobs jobs; log: $log"
    start=$(date +%s)
    make -C "$cached_base/modules" -j"$jobs" EPICS_HOST_ARCH="$host_arch" \
        pvData.install pvAccess.install normativeTypes.install pva2pva.install >>"$log" 2>&1 || {
        tail -n 30 "$log" >&2
        die "building EPICS base's pvAccess modules failed (log: $log); the base's Channel Access part stays built"
    }
    touch "$cached_base/.complete-pva"
    say "pvAccess modules built in $(( $(date +%s) - start )) s"
}
if [ -f "$cached_base/.complete" ]; then
    [ -f "$cached_base/.complete-pva" ] || build_pva
    printf '%s\n' "$cached_base"
    exit 0
fi

# apt-get source needs a deb-src entry; make one from each deb entry the
# machine already has, so that no mirror is named here.
enable_deb_src() {
    [ "$(id -u)" -eq 0 ] || die "no deb-src entry for the epics-base source package; ask an administrator to enable one, or set EPICS_BASE to an existing EPICS base"
    local dir=/etc/apt/sources.list.d
    local tmp="$cache_root/deb-src.$$"
    local f
    : >"$tmp.sources"
    for f in "$dir"/*.sources; do
        [ -e "$f" ] && [ "$f" != "$dir/zuvodav-deb-src.sources" ] || continue
        # deb822 stanzas: copy the enabled 'deb' ones as 'deb-src'.
        awk 'BEGIN{RS=""; ORS="\n\n"}
             /(^|\n)Types:[ \t]*deb([ \t]|\n|$)/ && !/(^|\n)Enabled:[ \t]*no/ {
                 sub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print }' "$f" >>"$tmp.sources"
    done
    # one-line entries cannot go into a .sources file
    : >"$tmp.list"
    for f in /etc/apt/sources.list "$dir"/*.list; do
        [ -e "$f" ] && [ "$f" != "$dir/zuvodav-deb-src.list" ] || continue
        sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >>"$tmp.list"
    done
    [ -s "$tmp.sources" ] || [ -s "$tmp.list" ] ||
        die "no deb entry in /etc/apt/sources.list or $dir to make a deb-src entry from; enable one for the epics-base source package, or set EPICS_BASE to an existing EPICS base"
    for f in sources list; do
        if [ -s "$tmp.$f" ]; then
            cp "$tmp.$f" "$dir/zuvodav-deb-src.$f" ||
                die "could not write $dir/zuvodav-deb-src.$f; enable a deb-src entry for epics-base by hand, or set EPICS_BASE to an existing EPICS base"
        fi
        rm -f "$tmp.$f"
    done
    say "deb-src entries for the machine's own deb entries: $dir/zuvodav-deb-src.*"
    apt_updated=
    apt_update_once
}

work="$cache_root/work.$$"
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

# The Debian revision of the source package, for the upstream version we want.
# apt-cache exits 100 while no deb-src entry exists: that is an answer here
# ("none"), not a failure.
src_version() {
    local records
    records=$(apt-cache showsrc epics-base 2>/dev/null) || return 0
    awk -v v="$EPICS_VERSION" '$1 == "Version:" && index($2, v "-") == 1 { print $2; exit }' \
        <<<"$records"
}
say "fetching the epics-base $EPICS_VERSION source package"
version=$(src_version)
if [ -z "$version" ]; then
    enable_deb_src
    version=$(src_version)
    [ -n "$version" ] || die "no epics-base $EPICS_VERSION source package in the machine's apt sources; set EPICS_BASE to an existing EPICS base"
fi
(cd "$work" && apt-get source -qq "epics-base=$version" >"$log" 2>&1) || {
    tail -n 20 "$log" >&2
    die "apt-get source epics-base=$version failed (log: $log)"
}
src=
for d in "$work"/epics-base-*/; do
    [ -d "$d" ] && src=${d%/} && break
done
[ -n "$src" ] || die "the source package unpacked no epics-base directory (log: $log)"

# Build in place where the base will stay: EPICS records its absolute top
# (in the run-time paths of its programs, among others).
rm -rf "$cached_base"
mv "$src" "$cached_base"
src=$cached_base
host_arch=$(perl "$src/src/tools/EpicsHostArch.pl") && [ -n "$host_arch" ] ||
    die "EPICS base's EpicsHostArch.pl named no host architecture (perl $src/src/tools/EpicsHostArch.pl)"
say "building EPICS base $EPICS_VERSION for $host_arch (libcom, ca, database) with $jobs jobs; log: $log"
start=$(date +%s)
# The build tools first (configure, src), then the Channel Access modules, then
# the pvAccess ones; not the rest of the modules (pvDatabase, pvaClient).
if ! { make -C "$src" -j"$jobs" EPICS_HOST_ARCH="$host_arch" configure.install src.install &&
       make -C "$src/modules" -j"$jobs" EPICS_HOST_ARCH="$host_arch" \
            libcom.install ca.install database.install; } >>"$log" 2>&1; then
    tail -n 30 "$log" >&2
    rm -rf "$cached_base"
    die "building EPICS base failed (log: $log)"
fi
touch "$cached_base/.complete"
say "EPICS base built in $(( $(date +%s) - start )) s: $cached_base"
build_pva
printf '%s\n' "$cached_base"
