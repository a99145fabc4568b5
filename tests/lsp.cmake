# lsp tests
