// Process entry. The service takes no arguments; KIVO_ADAPTER_ADDR is its only setting.
#include "envelope.hpp"
#include "server.hpp"

int main() {
  kivo::adapter::tune_allocator_for_big_answers();
  return kivo::adapter::adapter_main();
}
