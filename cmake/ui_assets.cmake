# Packs the page folder (ui/) into a generated C++ table at build time: every file as a brotli stream,
# with the policy hashes of its scripts computed from the same bytes. Nothing is read at run time.
function(talvex_pack_ui_assets out_var)
  file(GLOB_RECURSE ui_files CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/ui/*")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/generated/ui_assets.cpp")
  add_custom_command(OUTPUT "${out}"
    COMMAND talvex_pack_ui "${CMAKE_SOURCE_DIR}/ui" "${out}"
    DEPENDS talvex_pack_ui ${ui_files}
    COMMENT "Packing the page folder"
    VERBATIM)
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()
