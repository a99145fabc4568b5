// The service's process and network shell: listen address, bind, banner, accept loop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kivo/result.hpp"

namespace kivo::adapter {

inline constexpr std::string_view kBannerPrefix = "kivo_adapter listening on ";

// A running service: its accept loop runs on a thread of its own and its workers serve the
// connections, until it is destroyed. Tests start one on "127.0.0.1:0".
class AdapterService {
 public:
  virtual ~AdapterService() = default;
  // The port the listener actually bound (the banner still shows the configured text).
  virtual uint16_t port() const = 0;
  // Blocks until the accept loop fails; returns that failure.
  virtual Error wait() = 0;
};

// Resolves and binds listen_address; workers 0 means one per logical processor.
// Writes no banner: that is the process's business (adapter_main).
Result<std::unique_ptr<AdapterService>> start_adapter_service(const std::string& listen_address,
                                                              size_t workers = 0);

// The body of main: binds the configured address, writes the banner, accepts on the calling
// thread for the life of the process. Returns the exit status: 1 when the service fails,
// 101 when the runtime cannot be built or the banner cannot be written.
int adapter_main();

}  // namespace kivo::adapter
