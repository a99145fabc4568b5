# router tests
