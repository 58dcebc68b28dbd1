# The front end: its packages installed from the lock when the lock changes,
# built by Vite into frontend/dist when a source changes, and dist
# compressed into the program, with the 32 x 32 icon decoded to the default
# window icon.
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
find_program(LUMEN_NPM npm REQUIRED)
add_executable(lumen_embed_frontend ${CMAKE_CURRENT_LIST_DIR}/embed_frontend.cpp)
target_link_libraries(lumen_embed_frontend PRIVATE PkgConfig::BROTLIENC OpenSSL::Crypto PNG::PNG)

set(LUMEN_FRONTEND_DIR ${CMAKE_CURRENT_SOURCE_DIR}/frontend)
set(LUMEN_FRONTEND_STAMPS ${CMAKE_CURRENT_BINARY_DIR}/frontend)
set(LUMEN_FRONTEND_INSTALLED ${LUMEN_FRONTEND_STAMPS}/npm-ci.stamp)
set(LUMEN_FRONTEND_BUILT ${LUMEN_FRONTEND_STAMPS}/build.stamp)

add_custom_command(
  OUTPUT ${LUMEN_FRONTEND_INSTALLED}
  COMMAND ${LUMEN_NPM} ci --no-audit --no-fund --loglevel=error
  COMMAND ${CMAKE_COMMAND} -E touch ${LUMEN_FRONTEND_INSTALLED}
  DEPENDS ${LUMEN_FRONTEND_DIR}/package.json ${LUMEN_FRONTEND_DIR}/package-lock.json
  WORKING_DIRECTORY ${LUMEN_FRONTEND_DIR}
  COMMENT "Installing the front end's packages"
  VERBATIM)

file(GLOB_RECURSE lumen_frontend_sources CONFIGURE_DEPENDS ${LUMEN_FRONTEND_DIR}/src/* ${LUMEN_FRONTEND_DIR}/public/*)
# The tests' page helpers are no part of the page (below).
list(FILTER lumen_frontend_sources EXCLUDE REGEX "/src/test/e2e/")
add_custom_command(
  OUTPUT ${LUMEN_FRONTEND_BUILT}
  COMMAND ${LUMEN_NPM} run --silent build
  COMMAND ${CMAKE_COMMAND} -E touch ${LUMEN_FRONTEND_BUILT}
  DEPENDS ${LUMEN_FRONTEND_INSTALLED} ${lumen_frontend_sources} ${LUMEN_FRONTEND_DIR}/index.html
          ${LUMEN_FRONTEND_DIR}/screenshot.html ${LUMEN_FRONTEND_DIR}/vite.config.ts ${LUMEN_FRONTEND_DIR}/tsconfig.json
  WORKING_DIRECTORY ${LUMEN_FRONTEND_DIR}
  COMMENT "Building the front end"
  VERBATIM)
# Its own target, so the front end builds beside the C++ and not after it.
add_custom_target(lumen_frontend DEPENDS ${LUMEN_FRONTEND_BUILT})

set(LUMEN_FRONTEND_CPP ${CMAKE_CURRENT_BINARY_DIR}/generated/frontend_assets.cpp)
add_custom_command(
  OUTPUT ${LUMEN_FRONTEND_CPP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
  COMMAND lumen_embed_frontend ${LUMEN_FRONTEND_DIR}/dist ${CMAKE_CURRENT_SOURCE_DIR}/icons/32x32.png
          ${LUMEN_FRONTEND_CPP}
  DEPENDS lumen_embed_frontend lumen_frontend ${LUMEN_FRONTEND_BUILT} ${CMAKE_CURRENT_SOURCE_DIR}/icons/32x32.png
  COMMENT "Embedding the front end"
  VERBATIM)
target_sources(lumenarch_app PRIVATE ${LUMEN_FRONTEND_CPP})
target_link_libraries(lumenarch_app PUBLIC PkgConfig::BROTLIDEC)

# The end-to-end tests' page helpers, built apart from dist so nothing of
# them is embedded; the harness reads the script from the build folder.
set(LUMEN_PAGE_HELPERS_DIR ${CMAKE_BINARY_DIR}/frontend-test)
set(LUMEN_PAGE_HELPERS ${LUMEN_PAGE_HELPERS_DIR}/page-helpers.js)
file(GLOB lumen_page_helper_sources CONFIGURE_DEPENDS ${LUMEN_FRONTEND_DIR}/src/test/e2e/*.ts)
add_custom_command(
  OUTPUT ${LUMEN_PAGE_HELPERS}
  COMMAND ${LUMEN_NPM} exec --no -- vite build -c vite.page.config.ts --outDir ${LUMEN_PAGE_HELPERS_DIR}
  DEPENDS ${LUMEN_FRONTEND_INSTALLED} ${lumen_page_helper_sources} ${LUMEN_FRONTEND_DIR}/vite.page.config.ts
  WORKING_DIRECTORY ${LUMEN_FRONTEND_DIR}
  COMMENT "Building the end-to-end tests' page helpers"
  VERBATIM)
add_custom_target(lumen_page_helpers DEPENDS ${LUMEN_PAGE_HELPERS})
