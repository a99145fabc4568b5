// Process entry. The service takes no arguments; KIVO_ADAPTER_ADDR is its only setting.
#include "server.hpp"

int main() { return kivo::adapter::adapter_main(); }
