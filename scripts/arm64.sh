#!/usr/bin/env bash
# Builds the library, its tools, the Java bridge and the suite for Linux arm64
# and runs the suite under qemu-user (scripts/cross.sh says how).
#   scripts/arm64.sh [BUILD_DIR]        (default build-arm64)
exec bash "$(dirname "${BASH_SOURCE[0]}")/cross.sh" arm64 "$@"
