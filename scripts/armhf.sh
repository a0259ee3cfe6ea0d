#!/usr/bin/env bash
# Builds the library, its tools, the Java bridge and the suite for 32-bit ARM
# Linux (ARMv7 with NEON, hard-float) and runs the suite under qemu-user
# (scripts/cross.sh says how).
#   scripts/armhf.sh [BUILD_DIR]        (default build-armhf)
exec bash "$(dirname "${BASH_SOURCE[0]}")/cross.sh" armhf "$@"
