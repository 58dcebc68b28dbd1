# The front-end folder, compressed into the program at build time, and the
# 32 x 32 icon decoded to the default window icon.
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
add_executable(lumen_embed_frontend ${CMAKE_CURRENT_LIST_DIR}/embed_frontend.cpp)
target_link_libraries(lumen_embed_frontend PRIVATE PkgConfig::BROTLIENC OpenSSL::Crypto PNG::PNG)
file(GLOB_RECURSE lumen_frontend_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/frontend/*)
set(LUMEN_FRONTEND_CPP ${CMAKE_CURRENT_BINARY_DIR}/generated/frontend_assets.cpp)
add_custom_command(
  OUTPUT ${LUMEN_FRONTEND_CPP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
  COMMAND lumen_embed_frontend ${CMAKE_CURRENT_SOURCE_DIR}/frontend ${CMAKE_CURRENT_SOURCE_DIR}/icons/32x32.png
          ${LUMEN_FRONTEND_CPP}
  DEPENDS lumen_embed_frontend ${lumen_frontend_files} ${CMAKE_CURRENT_SOURCE_DIR}/icons/32x32.png
  COMMENT "Embedding the front end"
  VERBATIM)
target_sources(lumenarch_app PRIVATE ${LUMEN_FRONTEND_CPP})
target_link_libraries(lumenarch_app PUBLIC PkgConfig::BROTLIDEC)
