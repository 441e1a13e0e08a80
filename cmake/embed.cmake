# Turns a file into a C++ source that defines `std::span<const unsigned char> NAME()` in NAMESPACE.
# Usage: cmake -DIN=file -DOUT=file.cpp -DNAME=pageHtml -DNAMESPACE=pelorin::core -P embed.cmake
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" len)
math(EXPR size "${len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp" "// Generated from ${IN}; do not edit.\n#include <span>\n\nnamespace ${NAMESPACE} {\n\nnamespace {\nconst unsigned char kData[${size} + 1] = {\n${bytes}0};\n}  // namespace\n\nstd::span<const unsigned char> ${NAME}() { return {kData, ${size}}; }\n\n}  // namespace ${NAMESPACE}\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
