target_compile_definitions(${name} PRIVATE ZUTE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                           ZUTE_BUILD_DIR="${CMAKE_BINARY_DIR}")
