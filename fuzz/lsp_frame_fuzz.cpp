// The language-server frame reader on any byte stream: messages or an error, never a crash.
// How the bytes are cut into reads must not change what is read, so the same stream is read
// once in whole reads and once in small pieces of varying size, and the two must agree.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "kivo/json.hpp"
#include "kivo/lsp_session.hpp"

namespace {

using kivo::fuzzing::check;

// Serves a string; `pieces` (when not empty) gives the sizes of successive reads, cycled.
class StringSource : public kivo::ByteSource {
 public:
  StringSource(std::string_view bytes, std::vector<size_t> pieces)
      : bytes_(bytes), pieces_(std::move(pieces)) {}
  kivo::Result<size_t> read_some(char* buf, size_t capacity) override {
    size_t n = std::min(capacity, bytes_.size() - pos_);
    if (!pieces_.empty()) n = std::min(n, pieces_[next_++ % pieces_.size()]);
    std::memcpy(buf, bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string_view bytes_;
  std::vector<size_t> pieces_;
  size_t pos_ = 0;
  size_t next_ = 0;
};

// Each message as its compact text, and the error that ended the stream.
std::vector<std::string> read_all(StringSource& source) {
  kivo::LspFrameReader reader(source);
  std::vector<std::string> out;
  for (;;) {
    auto message = reader.read_message();
    if (!message) {
      check(!message.error().message.empty(), "empty error text");
      out.push_back("error: " + message.error().message);
      return out;
    }
    out.push_back(kivo::to_json_text(message.value()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the piece sizes (1 to 16 bytes); the rest is the stream.
  std::vector<size_t> pieces;
  for (unsigned i = 0; i < 4; ++i) pieces.push_back(((data[0] >> (2 * i)) & 3u) * 5u + 1u);
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  StringSource whole(stream, {});
  StringSource cut(stream, pieces);
  const auto a = read_all(whole);
  const auto b = read_all(cut);
  check(a == b, "the read sizes changed what was read", stream);
  // Every message costs at least its header and one body byte.
  check(a.size() <= stream.size() / 4 + 1, "more messages than the bytes can hold");
  return 0;
}
