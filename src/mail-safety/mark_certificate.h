// The logo inside a mark certificate: a PEM chain whose first certificate carries the brand's
// SVG logo in its logotype extension. The logo counts only when the chain verifies against the
// mark-certificate authorities' roots for the brand-indicator key usage and the certificate was
// issued for the domain of the BIMI record that named it.
//
// Pure; any thread may call them. Every failure gives none.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace envelark::safety {

// The DER bytes of every CERTIFICATE section of a PEM text, in order; none when the text can't
// be read as PEM or holds no certificate.
std::optional<std::vector<std::string>> pem_certificates(std::string_view pem);

// The SVG logo (at most 65,536 bytes) of the chain `document` when it verifies at `now` (Unix
// seconds) against `roots` (DER), its first certificate lists the brand-indicator extended key
// usage (1.3.6.1.5.5.7.3.31) and is valid for `domain` by its subject alternative names.
std::optional<std::string> verify_mark_certificate(std::string_view document,
                                                   std::string_view domain, std::int64_t now,
                                                   std::span<const std::string> roots);

// The DER certificates of the mark-certificate authorities' roots built into the program (DigiCert,
// GlobalSign and SSL.com's two), read on first use and kept for the life of the process.
const std::vector<std::string>& mark_certificate_roots();

// The SVG logo of a DER certificate's first logotype extension (its "data:image/svg+xml;base64,"
// IA5String, gzip-compressed or not), read without checking the certificate.
std::optional<std::string> logo_from_mark_certificate(std::string_view der);

}  // namespace envelark::safety
