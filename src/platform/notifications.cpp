// The text rule the notification services share.
#include "platform/notifications.h"

namespace envelark::platform {

// Copies the text byte by byte, putting an entity for each special character, so a lone ampersand
// becomes five characters and already escaped text is escaped again.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace envelark::platform
