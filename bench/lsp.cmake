# lsp benchmarks
kivo_bench(call_graph_bench call_graph_bench.cpp)
