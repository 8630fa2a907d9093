# Writes OUT, a C++ file holding the bytes of IN as lf::pages::NAME().
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE ${OUT} "#include <string_view>\nnamespace lf::pages {\nnamespace {\nconstexpr char data[] = {${bytes} 0};\n}\nstd::string_view ${NAME}() { return {data, ${size}}; }\n}  // namespace lf::pages\n")
