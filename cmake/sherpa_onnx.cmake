# sherpa-onnx and ONNX Runtime come prebuilt from the pinned npm package (npm ci at the top of the
# tree), never copied into the repository. The program opens them at run time from its private
# library folder, <program folder>/../lib/talvex, where the package installs them.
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

# The build tree's private library folders, as links to the package's files: lib/talvex serves the
# programs of app/, tests/ and bench/, tests/lib/talvex those of tests/e2e/.
foreach(_dir "${CMAKE_BINARY_DIR}/lib/talvex" "${CMAKE_BINARY_DIR}/tests/lib/talvex")
  file(MAKE_DIRECTORY "${_dir}")
  foreach(_lib libsherpa-onnx-c-api.so libonnxruntime.so)
    file(CREATE_LINK "${TALVEX_SHERPA_DIR}/${_lib}" "${_dir}/${_lib}" SYMBOLIC)
  endforeach()
endforeach()
