# Start-up benchmark (bench/startup.sh runs it): kestrix against a minimal gtkmm window.
add_executable(startup_minimal_window ${PROJECT_SOURCE_DIR}/bench/startup_minimal.cpp)
target_link_libraries(startup_minimal_window PRIVATE PkgConfig::GTKMM)
set_target_properties(startup_minimal_window PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
lumora_warnings(startup_minimal_window)

add_executable(startup_bench ${PROJECT_SOURCE_DIR}/bench/startup_bench.cpp)
set_target_properties(startup_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
lumora_warnings(startup_bench)
