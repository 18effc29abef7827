# Tunnel benchmark (bench/tunnel runs it): requests through the gateway stand-in and the
# tunnel to an agent, against the same agent asked directly.
if(TARGET lumora-test-support)
  add_executable(tunnel_bench_server ${PROJECT_SOURCE_DIR}/bench/tunnel_bench_server.cpp)
  target_link_libraries(tunnel_bench_server PRIVATE lumora-test-support)
  set_target_properties(tunnel_bench_server PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
  lumora_warnings(tunnel_bench_server)
endif()
