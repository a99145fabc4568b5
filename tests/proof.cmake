# The whole service under load, faults and killed processes.
kivo_test(load_test load_test.cpp)
kivo_test(fault_test fault_test.cpp)
target_link_libraries(fault_test PRIVATE kivo_lsp_test_support)
kivo_test(limits_test limits_test.cpp)
target_link_libraries(limits_test PRIVATE kivo_net_probe)
