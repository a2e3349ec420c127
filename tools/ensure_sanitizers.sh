#!/usr/bin/env bash
# Makes sure the compiler's AddressSanitizer and UBSan runtimes are installed
# (libgcc-N-dev carries them on Debian). Idempotent: does
# nothing when the runtime is already there.
set -euo pipefail
cxx="${1:-g++}"
runtime="$("$cxx" -print-file-name=libasan.so)"
if [[ "$runtime" == /* && -e "$runtime" ]]; then exit 0; fi
version="$("$cxx" -dumpversion | cut -d. -f1)"
sudo=""
if [[ "$(id -u)" != 0 ]]; then sudo="sudo"; fi
$sudo apt-get update -qq
$sudo apt-get install -y -qq "libgcc-${version}-dev"
