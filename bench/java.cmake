# java benchmarks
