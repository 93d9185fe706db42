# The compiler and linker flags Debian builds its packages with
# (dpkg-buildflags with DEB_BUILD_MAINT_OPTIONS=hardening=+all), plus
# stack-clash and control-flow protection. They hold for every build of this
# tree, so a packager's plain `cmake -DCMAKE_BUILD_TYPE=Release` ships a
# hardened command and the tests run the code as it ships. Control flow is
# protected by each architecture's own means: on amd64 by -fcf-protection
# (CET), on arm64 by -mbranch-protection=standard (pointer authentication and
# branch target identification); each compiler refuses the other's flag.

# Position-independent executables (-fPIE when compiling, -pie when linking),
# so the command loads at a random address.
include(CheckPIESupported)
check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
include(CheckCXXCompilerFlag)
foreach(flag -fstack-clash-protection -fcf-protection -mbranch-protection=standard)
  string(MAKE_C_IDENTIFIER "VELTRA_HAS${flag}" has_flag)
  check_cxx_compiler_flag(${flag} ${has_flag})
  if(${has_flag})
    add_compile_options(${flag})
  endif()
endforeach()

# Relocations read-only once resolved, and all of them resolved at start
# (-z now), so no writable table of function addresses is left to overwrite.
add_link_options(-Wl,-z,relro -Wl,-z,now)

# glibc's checked string and memory functions. They need optimisation (at -O0
# glibc warns and checks nothing), and a sanitizer build leaves them out:
# AddressSanitizer intercepts the plain functions, and checked calls would go
# around it.
# -U first, so a _FORTIFY_SOURCE from the packager's CPPFLAGS or a compiler
# default is replaced rather than redefined.
if(NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
  add_compile_options(
    "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
endif()
