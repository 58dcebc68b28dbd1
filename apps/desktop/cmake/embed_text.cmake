# cmake -DIN=<file> -DOUT=<file.cpp> -DNAMESPACE=<ns> -DFUNCTION=<name> -P embed_text.cmake
# Writes the file as a byte array behind `std::string_view NAMESPACE::FUNCTION()`,
# so the program's text is the committed file byte for byte.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(([^,]*,){32})" "\\1\n" bytes "${bytes}")
get_filename_component(name ${IN} NAME)
set(body "// Generated from ${name} at build time; do not edit.\n")
string(APPEND body "#include <string_view>\n\nnamespace ${NAMESPACE} {\n\n")
string(APPEND body "namespace {\nconstexpr char kText[${size}] = {\n${bytes}\n};\n}  // namespace\n\n")
string(APPEND body "std::string_view ${FUNCTION}() { return std::string_view(kText, sizeof kText); }\n\n")
string(APPEND body "}  // namespace ${NAMESPACE}\n")
file(WRITE ${OUT}.tmp "${body}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
