# Agent benchmark (bench/agent runs it): overview polls and proxied WebSocket sessions
# through the workspace agent, with the stand-in code-server the controller starts.
add_executable(agent_bench_server ${PROJECT_SOURCE_DIR}/bench/agent_bench_server.cpp)
target_link_libraries(agent_bench_server PRIVATE toolbox-core)
set_target_properties(agent_bench_server PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
lumora_warnings(agent_bench_server)
