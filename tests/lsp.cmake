# Language-server session, call graph and cache. The session tests drive a scripted stand-in
# server; the call-graph tests drive the real one installed by scripts/setup.sh.
add_executable(fake_lsp_server fake_lsp_server.cpp)
target_link_libraries(fake_lsp_server PRIVATE nlohmann_json::nlohmann_json)

add_library(kivo_lsp_test_support STATIC lsp_test_support.cpp)
target_link_libraries(kivo_lsp_test_support PUBLIC kivo_engine_test_support)
target_include_directories(kivo_lsp_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(kivo_lsp_test_support PRIVATE
  KIVO_FAKE_LSP_BINARY="$<TARGET_FILE:fake_lsp_server>")
add_dependencies(kivo_lsp_test_support fake_lsp_server)

kivo_engine_test(lsp_session_test lsp_session_test.cpp)
target_link_libraries(lsp_session_test PRIVATE kivo_lsp_test_support)

kivo_engine_test(call_graph_test call_graph_test.cpp)
target_link_libraries(call_graph_test PRIVATE kivo_lsp_test_support)

kivo_engine_test(call_graph_cache_test call_graph_cache_test.cpp)
target_link_libraries(call_graph_cache_test PRIVATE kivo_lsp_test_support)

kivo_test(graph_calls_test graph_calls_test.cpp)
target_link_libraries(graph_calls_test PRIVATE kivo_lsp_test_support)
