// The page's files, kept Brotli-compressed inside the executable, and how a request of the app's
// own origin finds one: path fallbacks, content type and, for a page, the content-security
// policy completed with the hashes of its scripts.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace envelark::app {

struct PageFile {
  std::string_view path;  // absolute URL path, "/index.html"
  std::span<const std::uint8_t> compressed;
};

// Hashes of one page's inline scripts.
struct PageScriptHashes {
  std::string_view page;
  std::span<const std::string_view> hashes;
};

struct PageFiles {
  std::span<const PageFile> files;
  // Hash sources ('sha256-…') of the script files every page loads.
  std::span<const std::string_view> script_hashes;
  std::span<const PageScriptHashes> inline_hashes;
};

// The files the build embedded.
const PageFiles& embedded_page_files();

struct ServedFile {
  std::string path;
  std::vector<std::byte> bytes;
  std::string content_type;
  std::optional<std::string> policy;  // for pages only
};

// The file for a request path ("/", "/assets/x.js", "/settings"): unknown paths fall back to the
// page itself. Throws envelark::Error "asset not found: {}" when even the page is missing.
ServedFile serve_page_file(const PageFiles& files, std::string_view request_path,
                           std::string_view policy);

// The policy with a script-src directive holding 'self' and the hashes, when there are any.
std::string complete_policy(std::string_view policy, std::span<const std::string_view> hashes);

// The type to send for a file, from its name and, for fonts and images, its first bytes.
std::string content_type_for(std::string_view path, std::span<const std::byte> bytes);

// Decompresses one stored file.
std::vector<std::byte> decompress_page_file(std::span<const std::uint8_t> compressed);

}  // namespace envelark::app
