# router tests
kivo_test(router_test router_test.cpp)
kivo_test(context_test context_test.cpp)
kivo_test(warmup_test warmup_test.cpp)
kivo_test(language_test language_test.cpp)
kivo_test(capabilities_test capabilities_test.cpp)
