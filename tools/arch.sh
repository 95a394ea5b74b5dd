# Sourced by tools/test-arch and tools/package: what building for another
# Debian architecture takes.
#   arch_toolchain ARCH FILE [EXTRA-ROOT]
# sets triplet, qemu and emulator for ARCH (s390x, armhf, arm64) and writes
# a CMake toolchain file that finds libraries only for that architecture
# (under /usr/TRIPLET, and EXTRA-ROOT, where a cross-built GoogleTest is).
# Returns 2 for an architecture it does not know.
arch_toolchain() {
    case "$1" in
        s390x) triplet=s390x-linux-gnu qemu=s390x processor=s390x ;;
        armhf) triplet=arm-linux-gnueabihf qemu=arm processor=arm ;;
        arm64) triplet=aarch64-linux-gnu qemu=aarch64 processor=aarch64 ;;
        *) return 2 ;;
    esac
    emulator=$(command -v "qemu-$qemu" || command -v "qemu-$qemu-static" || true)
    cat >"$2" <<TOOLCHAIN
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR $processor)
set(CMAKE_C_COMPILER $triplet-gcc)
set(CMAKE_CXX_COMPILER $triplet-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR "$emulator;-L;/usr/$triplet")
set(CMAKE_FIND_ROOT_PATH "/usr/$triplet;${3:-}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
TOOLCHAIN
}

# The cross tools ARCH needs that are missing, as one line (empty if none).
arch_missing() {
    missing=
    for tool in "$triplet-g++" "$triplet-gcc"; do
        command -v "$tool" >/dev/null 2>&1 || missing="$missing $tool"
    done
    [ -n "$emulator" ] || missing="$missing qemu-$qemu"
    echo "$missing"
}
