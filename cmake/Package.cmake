# The Debian package: the install rules of the tree, packed by CPack. The
# shared-library dependencies come from dpkg-shlibdeps; the programs the
# application runs are named by hand.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumenarch)
set(CPACK_PACKAGE_VERSION 26.10.1501)
set(CPACK_PACKAGE_VENDOR Lumenarch)
set(CPACK_PACKAGE_CONTACT "Lumenarch developers <packages@lumenarch.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop library for collecting and generating visual material")
set(CPACK_PACKAGE_DESCRIPTION "Lumenarch keeps a designer's visual material in one library: imports with
de-duplication, thumbnails, perceptual hashes, colours, tags and captions.
Projects place assets on an infinite canvas, generation jobs run through
outside command-line tools and a cloud service, and captures of the screen
and of web pages go straight into the library.

The package also holds canvas_migrate, which moves older generation records
onto project canvases, and lumenarch-bridge, a command-line client of the
running program.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ffmpeg, xdg-utils, xclip | wl-clipboard, zenity, fonts-noto-cjk | fonts-wqy-microhei")
# The web engine plays H.264 through GStreamer's libav plugin; the terminal
# runs the command-line sign-in of the video service.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "chromium, gnome-keyring, gstreamer1.0-libav")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "x-terminal-emulator")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://lumenarch.invalid/")
set(CPACK_STRIP_FILES ON)
# CPack's strip keeps the .comment and .note sections, which Debian drops.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/StripSections.cmake)
set(CPACK_LUMEN_STRIP ${CMAKE_STRIP})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The documentation Debian asks of every package.
set(lumen_doc_dir ${CMAKE_BINARY_DIR}/package-doc)
file(MAKE_DIRECTORY ${lumen_doc_dir})
add_custom_command(OUTPUT ${lumen_doc_dir}/changelog.gz
  COMMAND gzip -9 -n -c ${CMAKE_SOURCE_DIR}/apps/desktop/packaging/changelog > ${lumen_doc_dir}/changelog.gz
  DEPENDS ${CMAKE_SOURCE_DIR}/apps/desktop/packaging/changelog VERBATIM)
# The copyright file: the program's own notice, then those of the libraries the
# front end's build bundled into the pages.
add_custom_target(lumenarch-package-doc ALL
  COMMAND ${CMAKE_COMMAND} -DOUT=${lumen_doc_dir}/copyright
    -DPART1=${CMAKE_SOURCE_DIR}/apps/desktop/packaging/copyright
    -DPART2=${CMAKE_SOURCE_DIR}/apps/desktop/frontend/dist/copyright
    -P ${CMAKE_SOURCE_DIR}/cmake/Concat.cmake
  DEPENDS ${lumen_doc_dir}/changelog.gz VERBATIM)
add_dependencies(lumenarch-package-doc lumen_frontend)
install(FILES ${lumen_doc_dir}/copyright ${lumen_doc_dir}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/lumenarch COMPONENT program)
install(FILES ${CMAKE_SOURCE_DIR}/apps/desktop/packaging/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME lumenarch COMPONENT program)
include(CPack)
