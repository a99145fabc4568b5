# router benchmarks
kivo_bench(warmup_bench warmup_bench.cpp)
