# java tests
