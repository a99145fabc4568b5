# The JSON writer and reader stand on the engine alone.
add_executable(json_test json_test.cpp)
target_link_libraries(json_test PRIVATE kivo_core GTest::gtest_main)
gtest_discover_tests(json_test DISCOVERY_TIMEOUT 60)
kivo_test(envelope_reader_test envelope_reader_test.cpp)
