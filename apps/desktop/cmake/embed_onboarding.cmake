# cmake -DIN=<manifest> -DOUT=<file.cpp> -P embed_onboarding.cmake
# Writes the onboarding manifest as a byte array, so the program's text is
# the committed file byte for byte.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(([^,]*,){32})" "\\1\n" bytes "${bytes}")
set(body "// Generated from resources/onboarding-v0917 at build time; do not edit.\n")
string(APPEND body "#include <string_view>\n\nnamespace lumenarch::core::onboarding_pack {\n\n")
string(APPEND body "namespace {\nconstexpr char kManifest[${size}] = {\n${bytes}\n};\n}  // namespace\n\n")
string(APPEND body "std::string_view builtin_manifest() { return std::string_view(kManifest, sizeof kManifest); }\n\n")
string(APPEND body "}  // namespace lumenarch::core::onboarding_pack\n")
file(WRITE ${OUT}.tmp "${body}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
