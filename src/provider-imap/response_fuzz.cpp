// Fuzzing the response reader with hostile server bytes, fed in uneven pieces.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "provider-imap/fetch.h"
#include "provider-imap/response.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace envelark::imap;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ReaderLimits limits;
  limits.max_response_bytes = 1 << 20;
  ResponseReader reader(limits);
  // The first byte chooses how the rest arrives, so that splits inside literals are tried too.
  const std::size_t step = size == 0 ? 1 : 1 + static_cast<unsigned char>(bytes[0]) % 17;
  try {
    for (std::size_t at = 0; at < bytes.size(); at += step) {
      reader.feed(bytes.substr(at, step));
      while (auto response = reader.next()) {
        if (response->is("FETCH") && !response->data.empty()) {
          (void)read_fetched_message(response->data.front());
        }
        if (response->code) (void)response->code->render();
      }
    }
  } catch (const ParseError&) {
  }
  return 0;
}
