// Mark certificates: a chain made by the test with OpenSSL verified for its domain and usage,
// and the logotype's SVG found, decoded and bounded in hand-built certificates.
#include "mail-safety/mark_certificate.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <cstdio>
#include <ctime>

#include "net/base64.h"
#include "peers.h"

namespace envelark::safety {
namespace {

// Builds DER by hand where a test needs exact bytes for the logo walk, and uses chains made by the
// openssl command where signatures, dates and names matter. The builders nest: a logo becomes a
// data URL, then an extension value, then an extension, and at last a certificate skeleton that
// only the walk could accept. The chain tests share two certificates, each with its own root, so
// that one's root is the wrong one for the other. The last test compares the built-in roots with
// listed digests and names.
std::string tlv(unsigned char tag, const std::string& content) {
  std::string out(1, static_cast<char>(tag));
  const std::size_t n = content.size();
  if (n < 0x80) {
    out += static_cast<char>(n);
  } else if (n < 0x100) {
    out += "\x81";
    out += static_cast<char>(n);
  } else if (n < 0x10000) {
    out += "\x82";
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xFF);
  } else {
    out += "\x83";
    out += static_cast<char>(n >> 16);
    out += static_cast<char>((n >> 8) & 0xFF);
    out += static_cast<char>(n & 0xFF);
  }
  return out + content;
}

// Holds the whole element, tag and length included, so it can be put straight in front of an
// extension's value.
const std::string kLogotypeOid = tlv(0x06, "\x2B\x06\x01\x05\x05\x07\x01\x0C");
const std::string kSvg = "<svg xmlns=\"http://www.w3.org/2000/svg\"><rect width=\"9\"/></svg>";

// The extension value holding the data URL somewhere inside, as logotype structures do.
std::string logotype_value(const std::string& data_url) {
  // The media type is an IA5String too and comes first, so the scan has to pass over a 13-byte
  // string that is shorter than the 26-byte prefix before it reaches the URL.
  return tlv(
      0x30,
      tlv(0xA2, tlv(0x30, tlv(0x30, tlv(0x16, "image/svg+xml") + tlv(0x30, tlv(0x16, data_url))))));
}

// A certificate's bytes as far as the logo walk reads them.
std::string certificate_with(const std::vector<std::string>& extensions) {
  std::string list;
  for (const auto& extension : extensions) list += tlv(0x30, extension);
  // A version and a serial number stand before the extensions, so the walk must skip two elements
  // to reach 0xA3.
  const std::string tbs =
      tlv(0x30, tlv(0xA0, tlv(0x02, "\x02")) + tlv(0x02, "\x01") + tlv(0xA3, tlv(0x30, list)));
  // The explicit length of 1 keeps the zero byte, which a plain literal would treat as its end.
  return tlv(0x30, tbs + tlv(0x30, tlv(0x06, "\x2A\x03")) + tlv(0x03, std::string("\0", 1)));
}

std::string logotype(const std::string& data_url) {
  return kLogotypeOid + tlv(0x04, logotype_value(data_url));
}

std::string gzip(const std::string& data) {
  z_stream stream{};
  // 16 + MAX_WBITS writes a gzip header, so the output begins with the 1F 8B that the reader looks
  // for.
  deflateInit2(&stream, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // The spare 1,024 bytes leave room for the header, the trailer and data that doesn't shrink, so
  // a single deflate call can finish.
  std::string out(data.size() + 1024, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(out.size() - stream.avail_out);
  deflateEnd(&stream);
  return out;
}

std::string url_of(const std::string& logo) {
  return "data:image/svg+xml;base64," + net::base64_encode(logo);
}

TEST(LogoFromMarkCertificate, FindsTheFirstLogotypesSvg) {
  const std::string other = tlv(0x06, "\x55\x1D\x0F") + tlv(0x04, tlv(0x03, "\x00\x05"));
  struct Case {
    std::string name;
    std::vector<std::string> extensions;
    std::optional<std::string> logo;
  };
  std::string wrapped = url_of(kSvg);
  // Both insertions lie beyond the 26 characters of the prefix, so they break up the base64 and
  // not the prefix, which has to match exactly.
  wrapped.insert(30, "\r\n");
  wrapped.insert(50, " \t");
  // The two tags take 5 and 6 bytes, so 65,525 spaces bring the logo to exactly the largest size
  // allowed.
  const std::string svg_65536 = "<svg>" + std::string(65'536 - 11, ' ') + "</svg>";
  // In base64 this is about 87,000 characters, well under the limit on encoded text, so the
  // refusal comes from the decoded size.
  const std::string svg_65537 = svg_65536 + " ";
  // "<svg/>" is 6 bytes and encodes to 8 characters without padding. Of the three pads added, two
  // are removed and one stays, which leaves 9 characters, a length no base64 text can have.
  std::string three_pads = url_of("<svg/>");
  three_pads.erase(three_pads.find_last_not_of('=') + 1);
  three_pads += "===";
  // The cases pair what is tolerated with what is not: capitals pass in the SVG tag but not in the
  // URL prefix, and leading white space passes but a byte-order mark doesn't. A first logotype
  // without an SVG also ends the search, even with a good one after it.
  const Case cases[] = {
      {"plain", {other, logotype(url_of(kSvg))}, kSvg},
      {"critical flag first",
       {kLogotypeOid + tlv(0x01, "\xff") + tlv(0x04, logotype_value(url_of(kSvg)))},
       kSvg},
      {"gzip", {logotype(url_of(gzip(kSvg)))}, kSvg},
      {"broken over lines", {logotype(wrapped)}, kSvg},
      {"white space and capitals", {logotype(url_of("\n  <SVG/>"))}, "\n  <SVG/>"},
      {"65536 bytes", {logotype(url_of(svg_65536))}, svg_65536},
      {"65537 bytes", {logotype(url_of(svg_65537))}, std::nullopt},
      {"inflates too far", {logotype(url_of(gzip(svg_65537)))}, std::nullopt},
      {"three pads", {logotype(three_pads)}, std::nullopt},
      {"byte-order mark", {logotype(url_of("\xEF\xBB\xBF<svg/>"))}, std::nullopt},
      {"doctype", {logotype(url_of("<!DOCTYPE svg><svg/>"))}, std::nullopt},
      {"not svg", {logotype(url_of("<html></html>"))}, std::nullopt},
      {"other media type",
       {logotype("data:image/png;base64," + net::base64_encode(kSvg))},
       std::nullopt},
      {"charset",
       {logotype("data:image/svg+xml;charset=utf-8;base64," + net::base64_encode(kSvg))},
       std::nullopt},
      {"capital prefix",
       {logotype("DATA:image/svg+xml;base64," + net::base64_encode(kSvg))},
       std::nullopt},
      {"only the first logotype",
       {logotype(url_of("<html/>")), logotype(url_of(kSvg))},
       std::nullopt},
      {"no logotype", {other}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logo_from_mark_certificate(certificate_with(c.extensions)), c.logo) << c.name;
  }
  EXPECT_FALSE(logo_from_mark_certificate(""));
  // The header claims 4,294,967,295 bytes of content where none follow, so the length must be
  // refused before anything is read by it.
  EXPECT_FALSE(logo_from_mark_certificate("\x30\x84\xff\xff\xff\xff"));
}

// Mark certificates made with the openssl command, each with its own root.
class MarkChain : public ::testing::Test {
 protected:
  // Made once for the whole suite, since the tests only read the certificates and each one takes
  // runs of an outside command.
  static void SetUpTestSuite() {
    dir_ = new peers::TempDir("mark-certificates");
    const std::string value = logotype_value(url_of(kSvg));
    mark_ = peers::make_mark_certificate(dir_->path(), "mark", "brand.example", value);
    // The same domain and logo as `mark_`; the last argument leaves out the brand-indicator usage,
    // so a refusal under its own root can only come from that.
    plain_ = peers::make_mark_certificate(dir_->path(), "plain", "brand.example", value, false);
  }
  static void TearDownTestSuite() { delete dir_; }

  static inline peers::TempDir* dir_ = nullptr;
  static inline peers::MarkCertificate mark_, plain_;
};

TEST_F(MarkChain, GivesTheLogoOnlyForAVerifiedBrandIndicatorOfTheDomain) {
  const std::int64_t now = std::time(nullptr);
  const std::string mark = peers::read_file(mark_.cert_file);
  const auto root = *pem_certificates(peers::read_file(mark_.root_file));
  const auto plain_root = *pem_certificates(peers::read_file(plain_.root_file));
  EXPECT_EQ(verify_mark_certificate(mark, "brand.example", now, root), kSvg);
  // Other sections in the document are passed over.
  const std::string key = peers::read_file(dir_->path() + "/mark.key");
  // With the key in front, the leaf has to be the first CERTIFICATE section and not simply the
  // first section.
  EXPECT_EQ(verify_mark_certificate(key + mark, "brand.example", now, root), kSvg);
  EXPECT_FALSE(verify_mark_certificate(mark, "other.example", now, root));
  // The certificate names brand.example alone, and a name in it doesn't extend to its subdomains.
  EXPECT_FALSE(verify_mark_certificate(mark, "sub.brand.example", now, root));
  // The chain is intact here, but this root didn't issue it.
  EXPECT_FALSE(verify_mark_certificate(mark, "brand.example", now, plain_root));
  // 40 days is 3,456,000 seconds ahead, past the certificate's end; validity follows the `now`
  // passed in and not the system clock.
  EXPECT_FALSE(verify_mark_certificate(mark, "brand.example", now + 40 * 86400, root));
  // Everything right but the brand-indicator usage.
  EXPECT_FALSE(verify_mark_certificate(peers::read_file(plain_.cert_file), "brand.example", now,
                                       plain_root));
  EXPECT_FALSE(verify_mark_certificate("not pem", "brand.example", now, root));
  // An empty domain must fail outright and not switch the name check off.
  EXPECT_FALSE(verify_mark_certificate(mark, "", now, root));
}

TEST_F(MarkChain, TheBuiltInRootsStandBesideFurtherOnes) {
  const std::int64_t now = std::time(nullptr);
  const std::string mark = peers::read_file(mark_.cert_file);
  // A copy, because the list of built-in roots is shared by the whole process and must not gain
  // the test's root.
  std::vector<std::string> roots = mark_certificate_roots();
  // Refused first with the built-in roots alone, so that the success below is known to come from
  // the added root.
  EXPECT_FALSE(verify_mark_certificate(mark, "brand.example", now, roots));
  roots.push_back(pem_certificates(peers::read_file(mark_.root_file))->front());
  EXPECT_EQ(verify_mark_certificate(mark, "brand.example", now, roots), kSvg);
}

std::string sha256_hex(const std::string& der) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    char pair[4];
    // Gives the colon-separated capitals of the expected table: bytes 0x50 and 0x43 become
    // "50:43". A colon, two digits and the closing zero just fill the 4 characters of `pair`.
    std::snprintf(pair, sizeof pair, i == 0 ? "%02X" : ":%02X", digest[i]);
    hex += pair;
  }
  return hex;
}

// Roots are matched with the table by position, so a change in their order fails here as surely as
// a changed byte.
TEST(MarkCertificateRoots, AreTheFourAuthoritiesPublishedRoots) {
  const std::vector<std::string>& roots = mark_certificate_roots();
  const struct {
    const char* subject;
    const char* sha256;
  } expected[] = {
      {"DigiCert Verified Mark Root CA",
       "50:43:86:C9:EE:89:32:FE:CC:95:FA:DE:42:7F:69:C3:E2:53:4B:73:10:48:9E:30:0F:EE:44:8E:33:C4:"
       "6B:42"},
      {"GlobalSign Verified Mark Root R42",
       "CD:12:2C:B8:77:C6:92:8B:90:17:B0:F0:B8:0D:BD:50:81:96:30:0B:BD:03:CD:73:56:C3:BE:EF:52:4E:"
       "7E:0B"},
      {"SSL.com VMC ECC Root CA 2024",
       "1B:82:E7:F4:91:0B:51:E3:E8:02:A4:93:AC:DC:17:FF:58:EA:C8:B9:EB:7C:09:B5:2A:C6:CD:2E:FB:83:"
       "59:8C"},
      {"SSL.com VMC RSA Root CA 2024",
       "8F:9D:1B:76:98:88:67:82:A5:99:B4:85:10:65:1C:66:A1:AA:0C:5C:A3:19:20:97:BD:C6:85:34:15:4B:"
       "D3:0D"},
  };
  // Stops the test on a different count, since the loop indexes `expected` by the number of roots.
  ASSERT_EQ(roots.size(), std::size(expected));
  for (std::size_t i = 0; i < roots.size(); ++i) {
    SCOPED_TRACE(expected[i].subject);
    EXPECT_EQ(sha256_hex(roots[i]), expected[i].sha256);
    // d2i_X509 advances the pointer it is given, so it gets a local one and not the string's own.
    const auto* bytes = reinterpret_cast<const unsigned char*>(roots[i].data());
    X509* cert = d2i_X509(nullptr, &bytes, static_cast<long>(roots[i].size()));
    ASSERT_NE(cert, nullptr);
    char common_name[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, common_name,
                              sizeof common_name);
    EXPECT_STREQ(common_name, expected[i].subject);
    // A root: signed by its own key, and a certificate authority.
    EXPECT_EQ(X509_check_issued(cert, cert), X509_V_OK);
    // Exactly 1 means a version 3 certificate whose basic constraints say it is an authority;
    // OpenSSL gives other non-zero values for weaker signs, which don't suffice here.
    EXPECT_EQ(X509_check_ca(cert), 1);
    X509_free(cert);
  }
  EXPECT_EQ(&mark_certificate_roots(), &roots);  // read once
}

}  // namespace
}  // namespace envelark::safety
