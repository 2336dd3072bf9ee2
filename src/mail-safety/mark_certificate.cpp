// Mark certificates: PEM sections and path validation through OpenSSL, the logotype walked by
// hand, gzip through zlib.
#include "mail-safety/mark_certificate.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <cstring>
#include <memory>

#include "mail-core/unicode.h"

namespace envelark::safety {

namespace {

// Takes the brand logo out of a PEM chain, but only once OpenSSL has accepted the chain. Control
// runs from splitting the PEM text, through parsing the first certificate and testing its usage,
// to path validation for a time and a domain, and last to a walk over that same certificate's DER
// bytes. The walk confines each element to its parent, and the text it finds is stripped,
// base64-decoded, inflated if gzip and then checked for size and beginning. Nothing is kept
// between calls except OpenSSL's error queue, which is read to tell how PEM reading ended and then
// cleared.
constexpr std::size_t kLargestLogo = 65'536;
constexpr std::size_t kLongestBase64 = 131'072;
constexpr std::string_view kPrefix = "data:image/svg+xml;base64,";
constexpr unsigned char kLogotypeOid[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x01, 0x0C};
constexpr const char* kBrandIndicatorUsage = "1.3.6.1.5.5.7.3.31";

// Makes a deleter type out of a C free function, so every early return below releases the OpenSSL
// objects made so far.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;

// The stack owns its certificates: this frees each one and then the stack, so a certificate pushed
// onto it must have no other owner.
struct ChainFree {
  void operator()(STACK_OF(X509) * chain) const { sk_X509_pop_free(chain, X509_free); }
};

X509Ptr parse_der(std::string_view der) {
  const auto* at = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &at, static_cast<long>(der.size())));
  // d2i_X509 moves `at` past what it parsed, so bytes left over after the certificate make the
  // whole input refused.
  if (cert && at != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return nullptr;
  return cert;
}

bool lists_brand_indicator_usage(X509* cert) {
  auto* usages =
      static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr));
  // Null covers a missing extension as well as one that is repeated or can't be decoded; all of
  // them count as not listing the usage.
  if (!usages) return false;
  bool found = false;
  for (int i = 0; i < sk_ASN1_OBJECT_num(usages); ++i) {
    char text[64] = {};
    // The final 1 asks for dotted digits, so the comparison doesn't depend on whether OpenSSL has
    // a name for this usage.
    OBJ_obj2txt(text, sizeof text, sk_ASN1_OBJECT_value(usages, i), 1);
    if (std::strcmp(text, kBrandIndicatorUsage) == 0) found = true;
  }
  EXTENDED_KEY_USAGE_free(usages);
  return found;
}

// One DER element: its tag, where its content starts and how long it is.
struct Element {
  unsigned char tag = 0;
  std::size_t content = 0;
  std::size_t length = 0;
  std::size_t end() const { return content + length; }
};

// The element at `at` within [at, limit), or none when its header or length doesn't fit.
std::optional<Element> element_at(std::string_view der, std::size_t at, std::size_t limit) {
  if (at + 2 > limit) return std::nullopt;
  Element e;
  e.tag = static_cast<unsigned char>(der[at]);
  const auto first = static_cast<unsigned char>(der[at + 1]);
  std::size_t header = 2;
  // Below 0x80 the byte is the length itself; 0x81 to 0x84 tell how many big-endian length bytes
  // follow, so 82 01 2C means 300. The indefinite form 0x80 and longer counts are refused.
  if (first < 0x80) {
    e.length = first;
  } else if (first >= 0x81 && first <= 0x84) {
    const std::size_t count = first - 0x80;
    if (at + 2 + count > limit) return std::nullopt;
    for (std::size_t i = 0; i < count; ++i) {
      e.length = e.length << 8 | static_cast<unsigned char>(der[at + 2 + i]);
    }
    header += count;
  } else {
    return std::nullopt;
  }
  e.content = at + header;
  // Comparing the length with the room left, after knowing that content is not past the limit,
  // keeps the subtraction from wrapping and avoids adding a huge length to an offset.
  if (e.content > limit || e.length > limit - e.content) return std::nullopt;
  return e;
}

// Expects text already freed of white space and padding: any character outside the alphabet, '='
// included, gives none.
std::optional<std::string> decode_base64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int held = 0;
  for (char c : text) {
    const int v = value(c);
    if (v < 0) return std::nullopt;
    // Old bits are never masked off; they shift out of the unsigned word, and only the lowest
    // `held` bits still matter. For "PHN2" the values 15 and 7 make 967 with 12 bits held, and 967
    // >> 4 is 60, the '<' of "<sv".
    bits = bits << 6 | static_cast<std::uint32_t>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out += static_cast<char>((bits >> held) & 0xFF);
    }
  }
  return out;
}

std::optional<std::string> gunzip(std::string_view data, std::size_t most) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
  // format.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  // The output is allotted once at `most` bytes, so a tiny input that expands enormously can't use
  // more memory than that.
  std::string out(most, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  // All input and output space is handed over at once, so one call is enough. Input that ends
  // early also gives Z_BUF_ERROR, but with output space left, which tells it from a full buffer.
  const int rc = inflate(&stream, Z_FINISH);
  const std::size_t produced = out.size() - stream.avail_out;
  inflateEnd(&stream);
  // A full buffer stops the reading: the logo is then too large, which the caller refuses.
  if (rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && stream.avail_out == 0)) return std::nullopt;
  out.resize(produced);
  return out;
}

// Looks at the first 512 bytes only, past leading white space and in either case, so a logo that
// begins with more white space than that is refused.
bool looks_like_svg(std::string_view logo) {
  const std::string head = core::repair_utf8(logo.substr(0, 512));
  const std::string text = core::ascii_lower(core::trim_white_space(head));
  return text.starts_with("<svg") || text.starts_with("<?xml") || text.starts_with("<!--");
}

}  // namespace

std::optional<std::vector<std::string>> pem_certificates(std::string_view pem) {
  // The BIO reads the caller's bytes in place, so `pem` has to stay alive until the loop is done.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::nullopt;
  std::vector<std::string> out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    // Each successful read allocates the name, header and data, which is why all three are freed
    // below even for a section that is passed over.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) break;
    if (std::strcmp(name, "CERTIFICATE") == 0) {
      out.emplace_back(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // The loop ends at the text's end (no start line found) or at a broken section.
  const unsigned long error = ERR_peek_last_error();
  // A broken section gives another reason, and then the certificates gathered before it are
  // dropped too.
  const bool at_end = ERR_GET_REASON(error) == PEM_R_NO_START_LINE;
  // Reaching the end leaves an error queued even on success; cleared here, it can't be mistaken
  // for a failure of a later OpenSSL call on this thread.
  ERR_clear_error();
  if (!at_end || out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> verify_mark_certificate(std::string_view document,
                                                   std::string_view domain, std::int64_t now,
                                                   std::span<const std::string> roots) {
  const auto chain = pem_certificates(document);
  if (!chain) return std::nullopt;
  // front() is valid because pem_certificates gives none rather than an empty list.
  X509Ptr leaf = parse_der(chain->front());
  if (!leaf || !lists_brand_indicator_usage(leaf.get())) return std::nullopt;
  StorePtr store(X509_STORE_new());
  if (!store) return std::nullopt;
  for (const std::string& root : roots) {
    // The store takes its own reference, so `anchor` may go at the end of the statement. A root
    // that can't be parsed is left out, and chains that need it then fail to verify.
    if (X509Ptr anchor = parse_der(root)) X509_STORE_add_cert(store.get(), anchor.get());
  }
  std::unique_ptr<STACK_OF(X509), ChainFree> intermediates(sk_X509_new_null());
  if (!intermediates) return std::nullopt;
  // The remaining certificates only help to build a path; they are not anchors, so a root sent
  // along in the document gains nothing by being there.
  for (std::size_t i = 1; i < chain->size(); ++i) {
    if (X509Ptr cert = parse_der((*chain)[i])) {
      // Ownership passes to the stack only when the push succeeded; otherwise `cert` still frees
      // the certificate.
      if (sk_X509_push(intermediates.get(), cert.get()) > 0) static_cast<void>(cert.release());
    }
  }
  // Declared after the store, leaf and intermediates it borrows, so it is destroyed before them.
  StoreCtxPtr context(X509_STORE_CTX_new());
  if (!context ||
      X509_STORE_CTX_init(context.get(), store.get(), leaf.get(), intermediates.get()) != 1) {
    return std::nullopt;
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.get());
  X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(now));
  // Without this flag OpenSSL would fall back to the subject's common name when the certificate
  // has no DNS alternative names.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  const std::string name(domain);
  // The address form is tried first and fails for an ordinary name, which is then set as a host.
  // An empty name must be stopped here, since OpenSSL takes it as clearing the host check and any
  // domain would pass.
  const bool named = name.size() <= 253 && !name.empty() &&
                     (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1 ||
                      X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) == 1);
  ERR_clear_error();
  if (!named) return std::nullopt;
  // Path, time and domain are all decided in this call; 0 and negative results both count as
  // failure.
  const bool verified = X509_verify_cert(context.get()) == 1;
  ERR_clear_error();
  if (!verified) return std::nullopt;
  return logo_from_mark_certificate(chain->front());
}

std::optional<std::string> logo_from_mark_certificate(std::string_view der) {
  const auto outer = element_at(der, 0, der.size());
  if (!outer || outer->length < 2) return std::nullopt;
  const auto tbs = element_at(der, outer->content, outer->end());
  if (!tbs) return std::nullopt;
  std::optional<Element> extensions_field;
  // Ends for any input, since an element takes at least its two header bytes and `at` therefore
  // grows on each pass.
  for (std::size_t at = tbs->content; at < tbs->end();) {
    const auto e = element_at(der, at, tbs->end());
    if (!e) return std::nullopt;
    // 0xA3 is the constructed context tag [3], under which X.509 puts the extensions after the
    // fields that precede them.
    if (e->tag == 0xA3) {
      extensions_field = e;
      break;
    }
    at = e->end();
  }
  if (!extensions_field) return std::nullopt;
  const auto list = element_at(der, extensions_field->content, extensions_field->end());
  if (!list || list->length < 2) return std::nullopt;
  std::optional<Element> value;
  for (std::size_t at = list->content; at < list->end() && !value;) {
    const auto extension = element_at(der, at, list->end());
    if (!extension || extension->length < 2) return std::nullopt;
    // Moved on before the OID is compared, so that `continue` goes to the next extension.
    at = extension->end();
    const auto oid = element_at(der, extension->content, extension->end());
    if (!oid) return std::nullopt;
    if (oid->tag != 0x06 || oid->length != sizeof kLogotypeOid ||
        std::memcmp(der.data() + oid->content, kLogotypeOid, sizeof kLogotypeOid) != 0) {
      continue;
    }
    // A critical flag may stand between the OID and the value, so elements are skipped until the
    // OCTET STRING.
    for (std::size_t inner = oid->end(); inner < extension->end();) {
      const auto e = element_at(der, inner, extension->end());
      if (!e) return std::nullopt;
      if (e->tag == 0x04) {
        value = e;
        break;
      }
      inner = e->end();
    }
    if (!value) return std::nullopt;
  }
  if (!value) return std::nullopt;

  std::optional<std::string_view> encoded;
  // Steps byte by byte instead of element by element, which finds the string at any depth without
  // knowing the logotype's structure. A 0x16 that is merely part of other data fails the length or
  // prefix test and the scan goes on.
  for (std::size_t at = value->content; at < value->end() && !encoded; ++at) {
    if (static_cast<unsigned char>(der[at]) != 0x16) continue;
    const auto e = element_at(der, at, value->end());
    if (!e || e->length < kPrefix.size()) continue;
    const std::string_view content = der.substr(e->content, e->length);
    if (content.starts_with(kPrefix)) encoded = content.substr(kPrefix.size());
  }
  if (!encoded || !core::is_valid_utf8(*encoded)) return std::nullopt;
  std::string text;
  // White space goes before the padding and length are looked at, or a line break after the last
  // '=' would hide the padding.
  for (char c : *encoded) {
    if (c != '\t' && c != '\n' && c != '\f' && c != '\r' && c != ' ') text += c;
  }
  if (text.ends_with("==")) {
    text.resize(text.size() - 2);
  } else if (text.ends_with("=")) {
    text.pop_back();
  }
  // Four characters carry three bytes, so a remainder of one holds only 6 bits and can't be a
  // byte. The limit is applied before decoding, which then yields at most 98,304 bytes.
  if (text.size() > kLongestBase64 || text.size() % 4 == 1) return std::nullopt;
  std::optional<std::string> logo = decode_base64(text);
  if (!logo) return std::nullopt;
  if (logo->size() >= 2 && static_cast<unsigned char>((*logo)[0]) == 0x1F &&
      static_cast<unsigned char>((*logo)[1]) == 0x8B) {
    // The extra byte makes an oversized logo visible: it comes back as 65,537 bytes and fails the
    // size test below, where a buffer of exactly the limit would pass a cut-off logo.
    logo = gunzip(*logo, kLargestLogo + 1);
    if (!logo) return std::nullopt;
  }
  if (!looks_like_svg(*logo) || logo->size() > kLargestLogo) return std::nullopt;
  return logo;
}

}  // namespace envelark::safety
