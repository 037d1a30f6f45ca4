# dr_embed_assets(TARGET NAME BASE_DIR FILES...) compiles the files into the
# target: each file's bytes go into read-only data through the assembler's
# .incbin, and a generated table maps each path relative to BASE_DIR to them.
# Changing a file rebuilds the table's object.
function(dr_embed_assets target name base_dir)
  set(asm ${CMAKE_CURRENT_BINARY_DIR}/${name}_data.S)
  set(table ${CMAKE_CURRENT_BINARY_DIR}/${name}_table.cpp)
  set(asm_text "")
  set(decls "")
  set(rows "")
  set(index 0)
  foreach(file ${ARGN})
    file(RELATIVE_PATH rel ${base_dir} ${file})
    string(APPEND asm_text
      "  .section .rodata.${name}_${index},\"a\"\n  .balign 16\n  .globl ${name}_${index}_begin\n${name}_${index}_begin:\n  .incbin \"${file}\"\n  .globl ${name}_${index}_end\n${name}_${index}_end:\n  .byte 0\n")
    string(APPEND decls "extern const unsigned char ${name}_${index}_begin[];\nextern const unsigned char ${name}_${index}_end[];\n")
    string(APPEND rows "    {\"${rel}\", ${name}_${index}_begin, ${name}_${index}_end},\n")
    math(EXPR index "${index} + 1")
  endforeach()
  string(APPEND asm_text "  .section .note.GNU-stack,\"\",@progbits\n")
  file(GENERATE OUTPUT ${asm} CONTENT "${asm_text}")
  file(GENERATE OUTPUT ${table} CONTENT
"// Generated: the embedded assets of ${name}.
#include <cstddef>
#include <string_view>
#include <span>
extern \"C\" {
${decls}}
namespace {
struct Row { const char* path; const unsigned char* begin; const unsigned char* end; };
const Row kRows[] = {
${rows}    {nullptr, nullptr, nullptr},
};
}  // namespace
// Returns the bytes of the embedded file at `path`, or an empty span.
std::span<const unsigned char> ${name}_lookup(std::string_view path) {
  for (const Row* row = kRows; row->path != nullptr; ++row) {
    if (path == row->path) return {row->begin, static_cast<std::size_t>(row->end - row->begin)};
  }
  return {};
}
")
  set_source_files_properties(${asm} PROPERTIES OBJECT_DEPENDS "${ARGN}")
  target_sources(${target} PRIVATE ${asm} ${table})
endfunction()
