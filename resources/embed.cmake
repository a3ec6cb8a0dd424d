# cmake -DINPUT=<file> -DOUTPUT=<cpp> -DNAME=<variable> -DHEADER=<header> -P embed.cmake
# Writes a C++ source that defines zelvo::<NAME> as a byte array holding the file. <HEADER> declares
# it with the size <NAME>_SIZE, so a file of another size fails to compile.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
get_filename_component(file_name "${INPUT}" NAME)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT}; do not edit.
#include \"${HEADER}\"

namespace zelvo {
static_assert(${NAME}_SIZE == ${size}, \"${file_name} is ${size} bytes: ${NAME}_SIZE in ${HEADER} must say so\");
const std::array<unsigned char, ${NAME}_SIZE> ${NAME} = {
    ${bytes}
};
}  // namespace zelvo
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
