# java benchmarks
kivo_bench(java_bench java_bench.cpp)
