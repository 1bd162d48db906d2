# Cross build for the shipped target: 32-bit little-endian MIPS (MIPS32 R2,
# hard-float o32 ABI), static executables.
#
# Compiler: clang with --target (Debian's cross gcc conflicts with the
# multilib gcc of the 32-bit x86 build). C library, C++ library and libgcc:
# Debian's *-mipsel-cross packages under /usr/mipsel-linux-gnu and
# /usr/lib/gcc-cross. LZ4, xxHash and Mbed TLS: the sysroot that
# scripts/mipsel-sysroot.sh unpacks under build/. Tests run through
# qemu-mipsel-static.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(_triple mipsel-linux-gnu)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${_triple})
set(CMAKE_CXX_COMPILER_TARGET ${_triple})

if(NOT KMCP_MIPSEL_SYSROOT)
  set(KMCP_MIPSEL_SYSROOT ${CMAKE_CURRENT_LIST_DIR}/../build/mipsel-sysroot)
endif()
get_filename_component(KMCP_MIPSEL_SYSROOT ${KMCP_MIPSEL_SYSROOT} ABSOLUTE)
set(KMCP_MIPSEL_SYSROOT ${KMCP_MIPSEL_SYSROOT} CACHE PATH "Unpacked mipsel LZ4, xxHash and Mbed TLS")

# Newest gcc-cross runtime that is installed.
file(GLOB _gcc_dirs /usr/lib/gcc-cross/${_triple}/*)
list(SORT _gcc_dirs COMPARE NATURAL ORDER DESCENDING)
list(GET _gcc_dirs 0 _gcc_dir)
get_filename_component(_gcc_ver ${_gcc_dir} NAME)

set(_cxx_inc /usr/${_triple}/include/c++/${_gcc_ver})
set(CMAKE_C_FLAGS_INIT "-march=mips32r2 -mhard-float --gcc-toolchain=/usr")
set(CMAKE_CXX_FLAGS_INIT
    "-march=mips32r2 -mhard-float --gcc-toolchain=/usr -isystem ${_cxx_inc} -isystem ${_cxx_inc}/${_triple}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld -L${_gcc_dir}")

set(CMAKE_FIND_ROOT_PATH /usr/${_triple} ${KMCP_MIPSEL_SYSROOT} ${KMCP_MIPSEL_SYSROOT}/usr)
set(CMAKE_LIBRARY_ARCHITECTURE ${_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(_qemu qemu-mipsel-static)
if(_qemu)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${_qemu})
endif()
