target_link_libraries(${name} PRIVATE zute_mm)
target_compile_definitions(${name} PRIVATE ZUTE_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
