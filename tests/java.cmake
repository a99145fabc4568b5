# The Java side and the pieces under it, on the engine alone; then the actions over it.
kivo_engine_test(walker_test walker_test.cpp)
kivo_engine_test(fd_test fd_test.cpp)
kivo_engine_test(line_regex_test line_regex_test.cpp)
kivo_engine_test(records_test records_test.cpp)
kivo_engine_test(repo_map_test repo_map_test.cpp)
kivo_engine_test(lookup_test lookup_test.cpp)
kivo_engine_test(patch_test patch_test.cpp)
kivo_test(java_actions_test java_actions_test.cpp)
