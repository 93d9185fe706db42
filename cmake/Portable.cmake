# The programs of the portable tarball (cpack -G TGZ): the same code as the
# Debian package's, linked to run on other glibc-based distributions. glibc
# and OpenSSL (libssl.so.3, libcrypto.so.3) stay shared, so that the system's
# security updates reach them; the C++ runtime (libstdc++, libgcc) is linked
# in, and so is every library given to veltra_static_in_portable (libyaml,
# which most systems lack). The README says what the tarball needs of a
# system: the shared libraries below beside glibc's own (libc, libm, the
# dynamic loader), and a glibc at least as new as VELTRA_PORTABLE_GLIBC. The
# static C++ runtime of Debian 12's GCC asks for glibc 2.36 (arc4random,
# _dl_find_object); the tarball test checks the programs' version needs
# against it with objdump.
set(VELTRA_PORTABLE_GLIBC 2.36)
set(VELTRA_PORTABLE_SYSTEM_LIBRARIES libssl.so.3 libcrypto.so.3 libnghttp2.so.14 libz.so.1)

# A program of the tarball links `imported` (an imported target of a shared
# library) as the static archive `archive_name` instead, found beside it.
# Every other program links the shared library as before.
function(veltra_static_in_portable imported archive_name)
  get_target_property(shared ${imported} INTERFACE_LINK_LIBRARIES)
  find_library(VELTRA_STATIC_${archive_name} NAMES ${archive_name} REQUIRED NO_CACHE)
  set_target_properties(${imported} PROPERTIES INTERFACE_LINK_LIBRARIES
    "$<IF:$<BOOL:$<TARGET_PROPERTY:VELTRA_PORTABLE>>,${VELTRA_STATIC_${archive_name}},${shared}>")
  set_property(GLOBAL APPEND PROPERTY VELTRA_PORTABLE_ARCHIVES ${VELTRA_STATIC_${archive_name}})
endfunction()

# veltra_portable_twin(PROGRAM): PROGRAM-portable, built from PROGRAM's
# sources with its settings and libraries into <build>/portable, under
# PROGRAM's file name.
function(veltra_portable_twin program)
  set(twin ${program}-portable)
  get_target_property(source_dir ${program} SOURCE_DIR)
  get_target_property(sources ${program} SOURCES)
  list(TRANSFORM sources PREPEND "${source_dir}/" REGEX "^[^/]")
  add_executable(${twin} ${sources})
  foreach(property LINK_LIBRARIES LINK_OPTIONS COMPILE_DEFINITIONS COMPILE_OPTIONS
                   INCLUDE_DIRECTORIES)
    get_target_property(value ${program} ${property})
    if(value)
      set_property(TARGET ${twin} PROPERTY ${property} "${value}")
    endif()
  endforeach()
  get_target_property(name ${program} OUTPUT_NAME)
  if(NOT name)
    set(name ${program})
  endif()
  set_target_properties(${twin} PROPERTIES
    OUTPUT_NAME ${name}
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/portable
    VELTRA_PORTABLE ON)
  target_link_options(${twin} PRIVATE -static-libstdc++ -static-libgcc)
endfunction()

# veltra_portable_licences(OUT): the Debian copyright files of the static
# archives the portable programs link: the C++ runtime's (libstdc++,
# libgcc_eh) and those of veltra_static_in_portable, each once.
function(veltra_portable_licences out)
  set(archives)
  foreach(runtime libstdc++.a libgcc_eh.a)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime}
                    OUTPUT_VARIABLE archive OUTPUT_STRIP_TRAILING_WHITESPACE)
    list(APPEND archives ${archive})
  endforeach()
  get_property(static GLOBAL PROPERTY VELTRA_PORTABLE_ARCHIVES)
  set(licences)
  foreach(archive IN LISTS archives static)
    file(REAL_PATH ${archive} archive)
    execute_process(COMMAND dpkg-query -S ${archive} OUTPUT_VARIABLE owner
                    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX REPLACE "[:,].*" "" owner "${owner}")
    file(REAL_PATH /usr/share/doc/${owner}/copyright licence)
    list(APPEND licences ${licence})
  endforeach()
  list(REMOVE_DUPLICATES licences)
  set(${out} ${licences} PARENT_SCOPE)
endfunction()
