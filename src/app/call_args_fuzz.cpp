// Fuzz target: command arguments from hostile JSON through every reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/call.h"
#include "app/records.h"

// Parses the input and, if that succeeds, passes the one resulting tree to seven readers in turn,
// each under its own key. Input that does not parse is dropped early.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace envelark::app;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Json json;
  try {
    json = parse_json(text);
  } catch (const JsonReadError&) {
    return 0;
  }
  Call call("fuzz", std::move(json));
  // Each reader gets its own try, so a refusal by one still lets the later ones run; an exception
  // of another type escapes and ends the run.
  auto attempt = [](auto&& read) {
    try {
      read();
    } catch (const CallRefused&) {
    }
  };
  attempt([&] { read_view(call, "view"); });
  attempt([&] { read_role(call, "role"); });
  attempt([&] { read_service(call, "service"); });
  attempt([&] { read_integer_argument(call, "id"); });
  attempt([&] { read_count_argument(call, "token"); });
  attempt([&] { read_optional_text_argument(call, "value"); });
  attempt([&] { read_flag_argument(call, "on"); });
  return 0;
}
