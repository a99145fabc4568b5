# java tests
kivo_test(walker_test walker_test.cpp)
kivo_test(fd_test fd_test.cpp)
kivo_test(line_regex_test line_regex_test.cpp)
kivo_test(records_test records_test.cpp)
kivo_test(repo_map_test repo_map_test.cpp)
kivo_test(lookup_test lookup_test.cpp)
kivo_test(patch_test patch_test.cpp)
kivo_test(java_actions_test java_actions_test.cpp)
