# proof tests
