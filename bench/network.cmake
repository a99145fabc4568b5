# The envelope reader, and request round trips over loopback against an echo anchor.
kivo_bench(network_bench network_bench.cpp)
