# Writes a C++ source that holds files' bytes as constants:
#   cmake -DOUTPUT=out.cpp -DNAMESPACE=a::b -DHEADER=x/y.hpp -DENTRIES="name=path;..." -P EmbedFiles.cmake
# Each entry becomes `extern constinit const std::string_view name`, declared in HEADER.
set(body "// Generated from the embedded files; do not edit.\n#include \"${HEADER}\"\n\nnamespace ${NAMESPACE} {\n")
foreach(entry IN LISTS ENTRIES)
  string(FIND "${entry}" "=" eq)
  string(SUBSTRING "${entry}" 0 ${eq} name)
  math(EXPR start "${eq} + 1")
  string(SUBSTRING "${entry}" ${start} -1 path)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  # "\xNN" followed by an empty literal, so that no hex escape runs into the next character.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1\"\"" escaped "${hex}")
  string(APPEND body "\nconstinit const std::string_view ${name}{\"${escaped}\", ${size}};\n")
endforeach()
string(APPEND body "\n}  // namespace ${NAMESPACE}\n")
file(WRITE "${OUTPUT}.tmp" "${body}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
