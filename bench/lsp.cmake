# lsp benchmarks
kivo_bench(call_graph_bench call_graph_bench.cpp)
kivo_bench(call_graph_open_bench call_graph_open_bench.cpp)
