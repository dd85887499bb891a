# Turns a binary file into a C++ source that defines it as a byte array:
#   cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DNAME=<qualified name> -P embed_file.cmake
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" length)
math(EXPR size "${length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
string(REGEX MATCH "^(.*)::([^:]+)$" _ "${NAME}")
set(space "${CMAKE_MATCH_1}")
set(symbol "${CMAKE_MATCH_2}")
file(WRITE ${OUTPUT} "// Made from ${INPUT} when vantrel is built.\n#include <cstddef>\n\nnamespace ${space} {\nextern const unsigned char ${symbol}[];\nextern const std::size_t ${symbol}Size;\nconst unsigned char ${symbol}[] = {\n${bytes}};\nconst std::size_t ${symbol}Size = ${size};\n}\n")
