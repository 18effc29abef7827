# Clone and snapshot benchmarks (bench/clone and bench/snapshot run them): kestrix-cli
# against plain git, with the platform stand-in and the Git server of the test support code.
if(TARGET lumora-test-support)
  add_executable(git_bench_server ${PROJECT_SOURCE_DIR}/bench/git_bench_server.cpp)
  target_link_libraries(git_bench_server PRIVATE lumora-test-support)
  set_target_properties(git_bench_server PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
  lumora_warnings(git_bench_server)
endif()
