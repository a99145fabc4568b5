// The service's process and network shell: listen address, bind, banner, accept loop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kivo/result.hpp"

namespace kivo::adapter {

// A running service: its runtime threads accept and serve connections until it is destroyed.
// main uses it with the configured address; tests start one on "127.0.0.1:0".
class AdapterService {
 public:
  virtual ~AdapterService() = default;
  // The port the listener actually bound (the banner still shows the configured text).
  virtual uint16_t port() const = 0;
  // Blocks until the accept loop fails; returns that failure.
  virtual Error wait() = 0;
};

// Resolves and binds listen_address; workers 0 means one per logical processor.
Result<std::unique_ptr<AdapterService>> start_adapter_service(const std::string& listen_address,
                                                              size_t workers = 0);

// The body of main: returns the process exit status.
int adapter_main();

}  // namespace kivo::adapter
