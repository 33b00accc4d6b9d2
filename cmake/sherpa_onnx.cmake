# sherpa-onnx and ONNX Runtime come prebuilt from the pinned npm package (npm ci at the top of the
# tree). They are imported, never copied into the repository; CMake gives every executable that links
# them an RPATH to their folder, so the build tree runs wherever it lies.
set(TALVEX_SHERPA_DIR "${CMAKE_SOURCE_DIR}/node_modules/sherpa-onnx-linux-x64"
    CACHE PATH "Folder holding libsherpa-onnx-c-api.so and libonnxruntime.so")
if(NOT EXISTS "${TALVEX_SHERPA_DIR}/libsherpa-onnx-c-api.so")
  message(FATAL_ERROR "sherpa-onnx libraries not found in ${TALVEX_SHERPA_DIR}: run 'npm ci' (setup/setup.sh does)")
endif()
add_library(onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime PROPERTIES IMPORTED_LOCATION "${TALVEX_SHERPA_DIR}/libonnxruntime.so")
add_library(sherpa_onnx_c SHARED IMPORTED GLOBAL)
set_target_properties(sherpa_onnx_c PROPERTIES
  IMPORTED_LOCATION "${TALVEX_SHERPA_DIR}/libsherpa-onnx-c-api.so"
  INTERFACE_LINK_LIBRARIES onnxruntime)
