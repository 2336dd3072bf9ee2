// Making a file name that comes from outside (an attachment's, or a file handed to the composer)
// safe to use as one file-name component on Windows and to show to the user.
#pragma once
#include <string>
#include <string_view>

namespace envelark::safety {

// Only the last component of a name written with folders ("/" or "\\") is kept. Never empty:
// "attachment" stands in when nothing is left ("." and ".." among them). Holds no character
// Windows forbids in names and no control character; neither begins nor ends with white space or
// "."; is no reserved device name; is at most 255 bytes, cut on a character boundary with a short
// extension kept. An already safe name comes back unchanged, so applying it twice changes nothing.
std::string safe_attachment_file_name(std::string_view name);

}  // namespace envelark::safety
