# Writes INPUT (the loader script) into OUTPUT as a C++ string, byte for byte.
file(READ ${INPUT} bytes HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," chars "${bytes}")
file(WRITE ${OUTPUT}
  "#include \"core/ts/pages/ts_pages.h\"\n"
  "namespace tavelin::ts_pages {\n"
  "namespace { constexpr char loader_text[] = {${chars}}; }\n"
  "std::string_view loader_source() { return {loader_text, sizeof loader_text}; }\n"
  "}  // namespace tavelin::ts_pages\n")
