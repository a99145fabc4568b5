# network benchmarks
