// Serving the embedded page files.
#include "app-page/page_files.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cstring>

#include "base/error.h"

namespace envelark::app {

namespace {

// Turns a request path into a decompressed file with its content type and, for a page, a completed
// policy. serve_page_file drives the rest: it decodes the path, looks it up in the table with a
// few fallbacks, decompresses the match, then picks the type from the stored name and the
// decompressed bytes, so decompression has to come first. Paths ending in .html also get their
// script hashes merged into the caller's policy. A missing page or damaged data ends in an Error.
std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two characters after the sign, so "%20" at the very end still decodes. A cut
    // or non-hex one, such as "%4" or "%zz", is kept as written.
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hex(text[i + 1]), low = hex(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Matches the whole key exactly, after giving it a leading slash if it lacks one. The pointer
// refers into the caller's table; null means there is no such file.
const PageFile* find_file(const PageFiles& files, std::string_view path) {
  std::string key = path.starts_with('/') ? std::string(path) : "/" + std::string(path);
  for (const PageFile& file : files.files) {
    if (file.path == key) return &file;
  }
  return nullptr;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::strchr(" \t\r\n", text.front())) text.remove_prefix(1);
  while (!text.empty() && std::strchr(" \t\r\n", text.back())) text.remove_suffix(1);
  return text;
}

bool starts_with_bytes(std::span<const std::byte> bytes, std::string_view prefix,
                       std::size_t offset = 0) {
  if (bytes.size() < offset + prefix.size()) return false;
  return std::memcmp(bytes.data() + offset, prefix.data(), prefix.size()) == 0;
}

}  // namespace

std::vector<std::byte> decompress_page_file(std::span<const std::uint8_t> compressed) {
  std::vector<std::byte> out;
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) throw Error("out of memory decompressing a page file", FailureCode::Local);
  std::size_t available_in = compressed.size();
  const std::uint8_t* next_in = compressed.data();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  std::uint8_t buffer[65536];
  // Each round hands the decoder an empty 64 KiB buffer and appends just what it filled. The loop
  // ends on success, on an error, or when the input runs out early; the latter two are reported as
  // damage below.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t available_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    auto* begin = reinterpret_cast<const std::byte*>(buffer);
    out.insert(out.end(), begin, begin + (sizeof buffer - available_out));
  }
  // Freed before the result is checked, since the throw would otherwise skip it.
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS)
    throw Error("a page file is damaged", FailureCode::Local);
  return out;
}

// Splits the policy into directives, extends script-src if there are hashes, and joins them again,
// so spacing and empty parts are normalized even when nothing is added.
std::string complete_policy(std::string_view policy, std::span<const std::string_view> hashes) {
  struct Directive {
    std::string name;
    std::vector<std::string> sources;
  };
  std::vector<Directive> directives;
  while (!policy.empty()) {
    std::size_t end = policy.find(';');
    std::string_view part = trim(policy.substr(0, end));
    policy = end == std::string_view::npos ? std::string_view{} : policy.substr(end + 1);
    if (part.empty()) continue;
    Directive directive;
    while (!part.empty()) {
      std::size_t space = part.find_first_of(" \t");
      std::string_view token = part.substr(0, space);
      part = space == std::string_view::npos ? std::string_view{} : trim(part.substr(space));
      if (directive.name.empty())
        directive.name = token;
      else
        directive.sources.emplace_back(token);
    }
    directives.push_back(std::move(directive));
  }
  if (!hashes.empty()) {
    Directive* script = nullptr;
    for (Directive& directive : directives) {
      if (directive.name == "script-src") script = &directive;
    }
    // A policy with no script-src gets one at its end. The pointer is taken from emplace_back
    // because growing the vector may move its elements; no directive is added after this, so it
    // stays valid.
    if (!script) script = &directives.emplace_back(Directive{"script-src", {}});
    if (std::find(script->sources.begin(), script->sources.end(), "'self'") ==
        script->sources.end())
      script->sources.insert(script->sources.begin(), "'self'");
    script->sources.insert(script->sources.end(), hashes.begin(), hashes.end());
  }
  std::string out;
  for (const Directive& directive : directives) {
    if (!out.empty()) out += "; ";
    out += directive.name;
    for (const std::string& source : directive.sources) out += " " + source;
  }
  return out;
}

std::string content_type_for(std::string_view path, std::span<const std::byte> bytes) {
  auto ends = [&](std::string_view suffix) { return path.ends_with(suffix); };
  if (ends(".html")) return "text/html";
  if (ends(".js") || ends(".mjs")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".json")) return "application/json";
  if (starts_with_bytes(bytes, "wOF2")) return "font/woff2";
  if (starts_with_bytes(bytes, "wOFF")) return "font/woff";
  if (starts_with_bytes(bytes, "\x89PNG")) return "image/png";
  if (starts_with_bytes(bytes, "\xFF\xD8\xFF")) return "image/jpeg";
  if (starts_with_bytes(bytes, "GIF8")) return "image/gif";
  // RIFF is a container other formats share, so the form name at byte 8, after the four-byte
  // length, must match too.
  if (starts_with_bytes(bytes, "RIFF") && starts_with_bytes(bytes, "WEBP", 8)) return "image/webp";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".ico")) return "image/x-icon";
  return "application/octet-stream";
}

ServedFile serve_page_file(const PageFiles& files, std::string_view request_path,
                           std::string_view policy) {
  std::string_view raw = request_path;
  if (raw.ends_with('/')) raw.remove_suffix(1);
  std::string path = percent_decode(raw);
  if (path.empty() || path == "/") path = "/index.html";
  const PageFile* file = find_file(files, path);
  // "/settings/" has become "/settings" here and, if not stored, is tried as "/settings.html",
  // "/settings/index.html" and at last "/index.html". The check at the top of the loop keeps the
  // first hit.
  for (const std::string& candidate :
       {path + ".html", path + "/index.html", std::string("/index.html")}) {
    if (file) break;
    file = find_file(files, candidate);
  }
  if (!file) throw Error(Failure::ours(FailureCode::NotFound, "asset not found: " + path));

  ServedFile served;
  // The stored path, not the requested one: after a fallback the type and policy must follow the
  // file really sent.
  served.path = file->path;
  served.bytes = decompress_page_file(file->compressed);
  served.content_type = content_type_for(served.path, served.bytes);
  if (served.path.ends_with(".html")) {
    std::vector<std::string_view> hashes(files.script_hashes.begin(), files.script_hashes.end());
    for (const PageScriptHashes& page : files.inline_hashes) {
      if (page.page == served.path)
        hashes.insert(hashes.end(), page.hashes.begin(), page.hashes.end());
    }
    served.policy = complete_policy(policy, hashes);
  }
  return served;
}

}  // namespace envelark::app
