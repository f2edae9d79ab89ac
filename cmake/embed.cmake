# Turns the binary descriptor set into a C++ source defining the byte array.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR n "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n" body "${body}")
file(WRITE ${OUT}.tmp
"// Generated at build time from the schema files; do not edit.\n"
"#include <cstddef>\n"
"#include <cstdint>\n"
"namespace quodra_types::pb::detail {\n"
"extern const unsigned char kFileDescriptorSet[] = {\n${body}\n};\n"
"extern const std::size_t kFileDescriptorSetSize = ${n};\n"
"}\n")
file(RENAME ${OUT}.tmp ${OUT})
