# Writes a header that holds a file's bytes, so that a program carries the file
# itself and its tests can read the very same bytes:
#   cmake -DINPUT=file -DOUTPUT=header.h -DNAME=kName -P embed_text.cmake
# gives `inline const std::string_view kName` over the bytes (no NUL added).
# quenwick_embed_text() below sets this up as a build step.
if(CMAKE_SCRIPT_MODE_FILE)
  file(READ ${INPUT} hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Sixteen bytes a line.
  string(REPEAT "0x..," 16 line)
  string(REGEX REPLACE "(${line})" "\\1\n    " bytes "${bytes}")
  get_filename_component(source ${INPUT} NAME)
  file(WRITE ${OUTPUT}.part
       "#pragma once\n"
       "// ${source}, as the build found it (cmake/embed_text.cmake); not to be edited.\n\n"
       "#include <string_view>\n\n"
       "namespace quenwick::embedded {\n\n"
       "inline constexpr unsigned char ${NAME}Bytes[${size} + 1] = {\n    ${bytes}0};\n"
       "inline const std::string_view ${NAME}{reinterpret_cast<const char*>(${NAME}Bytes), "
       "${size}};\n\n"
       "}  // namespace quenwick::embedded\n")
  file(RENAME ${OUTPUT}.part ${OUTPUT})
  return()
endif()

set(QUENWICK_EMBED_DIR ${CMAKE_BINARY_DIR}/embedded)
# The header ${QUENWICK_EMBED_DIR}/<header> with `input`'s bytes as quenwick::embedded::<name>,
# remade whenever `input` changes. A target that includes it lists the header among its sources.
function(quenwick_embed_text input header name)
  add_custom_command(
    OUTPUT ${QUENWICK_EMBED_DIR}/${header}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${QUENWICK_EMBED_DIR}/${header}
            -DNAME=${name} -P ${CMAKE_SOURCE_DIR}/cmake/embed_text.cmake
    DEPENDS ${input} ${CMAKE_SOURCE_DIR}/cmake/embed_text.cmake
    COMMENT "Embedding ${input}"
    VERBATIM)
endfunction()
