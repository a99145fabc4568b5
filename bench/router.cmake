# router benchmarks
