# lsp benchmarks
