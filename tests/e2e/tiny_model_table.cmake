# Writes a model table naming the files of the generated tiny model with their real sizes and
# digests, so that the test build of the program finds that model complete and verifies it, and
# downloads it from the test's fixture server when it is missing.
# Usage: cmake -DMODEL_DIR=... -DOUT=... -P tiny_model_table.cmake
set(rows "")
foreach(name tokens.txt decoder.int8.onnx joiner.int8.onnx encoder.int8.onnx)
  file(SHA256 "${MODEL_DIR}/${name}" sum)
  file(SIZE "${MODEL_DIR}/${name}" size)
  string(APPEND rows "          {\"${name}\", \"${sum}\", ${size}},\n")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated from the tiny model of the tests; do not edit.
#include \"core/model/model_table.h\"

namespace talvex {

const ModelSpec& default_model() {
  static const ModelSpec spec{
      std::string(kDefaultModelId),
      std::string(kPublicModelHost) + \"/e2e/tiny-model\",
      {
${rows}      },
  };
  return spec;
}

}  // namespace talvex
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
