# Debian's hardening flags (fortify, stack protector, format checks, relro and
# bindnow; PIE is the compiler's default there), taken from dpkg-buildflags so
# the programs are built as the distribution builds its own. The optimisation
# and debug levels stay the build type's, and source paths are left as they are
# since the tests find their fixtures through them.
find_program(LUMEN_DPKG_BUILDFLAGS dpkg-buildflags)
option(LUMENARCH_HARDENING "Build with the flags of dpkg-buildflags" ON)
if(LUMENARCH_HARDENING AND LUMEN_DPKG_BUILDFLAGS)
  set(lumen_buildflags_env
    "DEB_BUILD_MAINT_OPTIONS=hardening=+all reproducible=-fixfilepath,-fixdebugpath"
    "DEB_CFLAGS_MAINT_STRIP=-g -O2" "DEB_CXXFLAGS_MAINT_STRIP=-g -O2")
  foreach(flag CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env ${lumen_buildflags_env} ${LUMEN_DPKG_BUILDFLAGS} --get ${flag}
      OUTPUT_VARIABLE lumen_${flag} OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(lumen_${flag} UNIX_COMMAND "${lumen_${flag}}")
  endforeach()
  add_compile_options(${lumen_CPPFLAGS}
    "$<$<COMPILE_LANGUAGE:C>:${lumen_CFLAGS}>" "$<$<COMPILE_LANGUAGE:CXX>:${lumen_CXXFLAGS}>")
  add_link_options(${lumen_LDFLAGS})
endif()
