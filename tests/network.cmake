# The service port over TCP, the listen address, and the built binary as a process.
add_library(kivo_net_probe STATIC net_probe.cpp)
target_include_directories(kivo_net_probe PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})

kivo_test(network_test network_test.cpp)
target_link_libraries(network_test PRIVATE kivo_net_probe)
kivo_test(listen_address_test listen_address_test.cpp)
kivo_test(cli_test cli_test.cpp)
target_link_libraries(cli_test PRIVATE kivo_net_probe)
kivo_test(browser_test browser_test.cpp)
target_link_libraries(browser_test PRIVATE kivo_net_probe)
# docs/protocol.md's worked session, replayed against the service with the real language server.
kivo_test(protocol_doc_test protocol_doc_test.cpp)
target_link_libraries(protocol_doc_test PRIVATE kivo_lsp_test_support)
