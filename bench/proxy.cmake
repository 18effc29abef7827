# Proxy benchmark (bench/proxy runs it): our engine's reverse proxy against nginx.
add_executable(net_proxy_bench_server ${PROJECT_SOURCE_DIR}/bench/proxy_bench_server.cpp)
target_link_libraries(net_proxy_bench_server PRIVATE toolbox-core)
set_target_properties(net_proxy_bench_server PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
lumora_warnings(net_proxy_bench_server)
