#!/usr/bin/env bash
# Installs every Debian package the project needs on a fresh Debian 12 machine.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
export DEBIAN_FRONTEND=noninteractive

# The host32 build takes its libraries from Debian multiarch.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev
  g++-mingw-w64-i686 binutils-mingw-w64-i686 mingw-w64-tools mingw-w64-i686-dev
  g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev llvm
  libffi-dev libhivex-bin python3-hivex
  reglookup libparse-win32registry-perl chntpw libwin-hivex-perl
  python3 python3-pefile python3-jsonschema
  groff-base mandoc
  wixl msitools
  libgtest-dev libgmock-dev libbenchmark-dev time
  pkg-config faketime ccache
  g++-multilib libffi-dev:i386 libhivex-dev:i386
  libgtest-dev:i386 libgmock-dev:i386 libbenchmark-dev:i386
)

updated=""
log="${TMPDIR:-/tmp}/velmor-setup.log"
install_missing() {
  local missing=()
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  # apt's own progress goes to a log; the terminal gets one line, or the log's end on failure.
  echo "setup: installing ${#missing[@]} packages (${missing[*]}); log in $log"
  if ! {
    if [ -z "$updated" ]; then
      $SUDO apt-get update -qq
    fi
    $SUDO apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=600 "${missing[@]}"
  } >>"$log" 2>&1; then
    tail -n 20 "$log" >&2
    echo "setup: installing failed; see $log" >&2
    exit 1
  fi
  updated=1
}

install_missing "${packages[@]}"

# A kernel built or booted without 32-bit process support (ia32_emulation=off) refuses i386
# programs with "Exec format error". There the host32 build's programs run under qemu's
# user-mode CPU emulator for i386 Linux, registered with the kernel so that every i386
# program, including those the tests start, goes through it without being asked.
if ! /lib/ld-linux.so.2 --version >/dev/null 2>&1; then
  install_missing qemu-user
  binfmt=/proc/sys/fs/binfmt_misc
  if ! [ -e "$binfmt/register" ]; then
    $SUDO mount -t binfmt_misc binfmt_misc "$binfmt"
  fi
  if ! [ -e "$binfmt/qemu-i386" ]; then
    # ELF, 32-bit, little-endian, machine i386; executables and shared objects alike.
    magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
    mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
    printf ':qemu-i386:M::%s:%s:/usr/bin/qemu-i386:F' "$magic" "$mask" | $SUDO tee "$binfmt/register" >/dev/null
  fi
  /lib/ld-linux.so.2 --version >/dev/null 2>&1 || { echo "setup: cannot run i386 programs" >&2; exit 1; }
fi
