# cmake -DINPUT=<file> -DOUTPUT=<cpp> -DNAME=<variable> -P embed.cmake
# Writes a C++ source that defines zelvo::<NAME> as a byte array holding the file.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT}; do not edit.
#include <array>

namespace zelvo {
extern const std::array<unsigned char, ${size}> ${NAME};
const std::array<unsigned char, ${size}> ${NAME} = {
    ${bytes}
};
}  // namespace zelvo
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
