// Process entry. The service reads no arguments and no configuration file: KIVO_ADAPTER_ADDR is
// its one setting, and the other KIVO_* variables exist only for the tests to set limits.
#include "envelope.hpp"
#include "server.hpp"

int main() {
  kivo::adapter::tune_allocator_for_big_answers();
  return kivo::adapter::adapter_main();
}
