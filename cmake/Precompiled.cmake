# Precompiled headers for the test code: the standard library, fmt and
# GoogleTest, which nearly every test file includes, are parsed once instead
# of once per file. The product libraries do without: at -O2 GCC 12's
# flow warnings (-Warray-bounds) change with the order its headers arrive in,
# and a build would then warn where the same code built without them does
# not. ccache caches no compile that reads a precompiled header unless told
# to be sloppy about it, so a build through ccache keeps them off and caches
# every file as before.
if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  set(lumen_pch_default OFF)
else()
  set(lumen_pch_default ON)
endif()
option(LUMENARCH_PCH "Precompile the headers most files share" ${lumen_pch_default})

set(LUMEN_PCH_HEADERS
  <algorithm> <array> <atomic> <charconv> <chrono> <cmath> <cstddef> <cstdint> <cstdio> <cstdlib>
  <cstring> <expected> <filesystem> <functional> <map> <memory> <mutex> <optional> <set> <span>
  <string> <string_view> <system_error> <thread> <unordered_map> <unordered_set> <utility> <variant>
  <vector> <fmt/format.h>)

# lumen_precompile(target [more headers ...])
function(lumen_precompile target)
  if(LUMENARCH_PCH)
    target_precompile_headers(${target} PRIVATE ${LUMEN_PCH_HEADERS} ${ARGN})
    # A header the compiler cannot use is a slow build that looks right.
    target_compile_options(${target} PRIVATE -Winvalid-pch)
  endif()
endfunction()

# lumen_precompile_from(target other): target reads the precompiled headers
# of other, which is compiled with the same flags.
function(lumen_precompile_from target other)
  if(LUMENARCH_PCH)
    target_precompile_headers(${target} REUSE_FROM ${other})
    target_compile_options(${target} PRIVATE -Winvalid-pch)
  endif()
endfunction()
