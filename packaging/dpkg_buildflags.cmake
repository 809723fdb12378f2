# The hardening flags Debian builds its packages with, for every build tree:
# fortified libc calls, the stack protector, format-string checks, read-only
# relocations bound at start (relro, bindnow); position-independent
# executables are the compiler's default there. dpkg-buildflags names them, so
# the trees the scripts and the tests build carry the same protections as the
# packages. The package build itself gets them from dpkg-buildpackage and
# turns this off (debian/rules).
#
# Only the hardening: the optimisation and debug information stay the build
# type's, and paths in the debug information stay absolute for the debugger.
# _FORTIFY_SOURCE needs an optimised build, and the sanitizers replace the
# libc calls it checks with their own, so those trees go without it.
find_program(KVTRN5_DPKG_BUILDFLAGS_PROGRAM dpkg-buildflags)
mark_as_advanced(KVTRN5_DPKG_BUILDFLAGS_PROGRAM)
if(NOT KVTRN5_DPKG_BUILDFLAGS_PROGRAM)
  message(STATUS "dpkg-buildflags not found (dpkg-dev): building without Debian's hardening flags")
  return()
endif()

set(kvtrn5_hardening "hardening=+all")
if(KVTRN5_SANITIZE OR KVTRN5_TSAN OR KVTRN5_FUZZ)
  string(APPEND kvtrn5_hardening ",-fortify")
endif()

# Prints the flags of one kind (CPPFLAGS, CXXFLAGS, LDFLAGS) into `out`, a list.
function(kvtrn5_dpkg_buildflags kind out)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env "DEB_BUILD_MAINT_OPTIONS=${kvtrn5_hardening} reproducible=-fixfilepath,-fixdebugpath"
            "DEB_${kind}_MAINT_STRIP=-g -O2" ${KVTRN5_DPKG_BUILDFLAGS_PROGRAM} --get ${kind}
    OUTPUT_VARIABLE flags
    OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

kvtrn5_dpkg_buildflags(CPPFLAGS kvtrn5_cppflags)
kvtrn5_dpkg_buildflags(CXXFLAGS kvtrn5_cxxflags)
kvtrn5_dpkg_buildflags(LDFLAGS kvtrn5_ldflags)

foreach(flag IN LISTS kvtrn5_cppflags kvtrn5_cxxflags)
  if(flag MATCHES "^-D_FORTIFY_SOURCE=")
    add_compile_options($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:${flag}>)
  else()
    add_compile_options(${flag})
  endif()
endforeach()
add_link_options(${kvtrn5_ldflags})
message(STATUS "Hardening flags from dpkg-buildflags: ${kvtrn5_cppflags} ${kvtrn5_cxxflags} ${kvtrn5_ldflags}")
