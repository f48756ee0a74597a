target_link_libraries(${name} PRIVATE zute_harness)
