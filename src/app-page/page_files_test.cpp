// Finding page files by path, their types, and the completed policy.
#include "app-page/page_files.h"

#include <brotli/encode.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "base/error.h"

namespace envelark::app {
namespace {

// Checks path lookup, content types and policy completion against a small table compressed on the
// spot, then against the page the build embedded. pack makes the compressed bytes the fixture's
// table points at, and serve_page_file unpacks them again, so comparing through text_of also
// covers decompression. The last test reads the embedded table and so depends on what was built
// in.
std::vector<std::uint8_t> pack(std::string_view text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
  std::vector<std::uint8_t> out(size);
  // size goes in as the buffer's capacity and comes back as the length written, which the resize
  // then cuts to.
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

std::string text_of(const std::vector<std::byte>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The table, and files_ in turn, hold only views of the members above them, so the declaration
// order matters: the packed vectors must be built first and outlive both.
class PageFilesTest : public ::testing::Test {
 protected:
  std::vector<std::uint8_t> index_ = pack("<html>page</html>");
  std::vector<std::uint8_t> css_ = pack("body{}");
  std::vector<std::uint8_t> font_ = pack("wOF2rest");
  std::vector<std::uint8_t> space_ = pack("spaced");
  std::vector<PageFile> table_{{"/index.html", index_},
                               {"/assets/index-BXnNL795.css", css_},
                               {"/assets/inter.woff2", font_},
                               {"/a b.txt", space_}};
  std::vector<std::string_view> hashes_{"'sha256-abc='"};
  PageFiles files_{table_, hashes_, {}};
  std::string_view policy_ = "default-src 'self'; style-src 'self' 'unsafe-inline'";
};

TEST_F(PageFilesTest, PathsFallBackToThePage) {
  // Paths reach the page in different ways: "/index" by gaining ".html", "/settings/" after losing
  // its slash and missing on the two earlier fallbacks, the empty one by being replaced outright.
  for (std::string_view path :
       {"/", "", "/index.html", "/index", "/settings", "/settings/", "/assets/missing.js"}) {
    ServedFile file = serve_page_file(files_, path, policy_);
    EXPECT_EQ(file.path, "/index.html") << path;
    EXPECT_EQ(text_of(file.bytes), "<html>page</html>");
    EXPECT_EQ(file.content_type, "text/html");
    EXPECT_EQ(file.policy,
              "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src "
              "'self' 'sha256-abc='");
  }
  EXPECT_EQ(serve_page_file(files_, "/a%20b.txt", policy_).path, "/a b.txt");
}

TEST_F(PageFilesTest, OtherFilesHaveTheirTypeAndNoPolicy) {
  ServedFile css = serve_page_file(files_, "/assets/index-BXnNL795.css", policy_);
  EXPECT_EQ(css.content_type, "text/css");
  EXPECT_EQ(css.policy, std::nullopt);
  EXPECT_EQ(text_of(css.bytes), "body{}");
  // The .woff2 name isn't looked at; the type comes from the "wOF2" the packed text begins with.
  EXPECT_EQ(serve_page_file(files_, "/assets/inter.woff2", policy_).content_type, "font/woff2");
}

TEST_F(PageFilesTest, WithoutThePageNothingIsServed) {
  // Leaves out the first entry, the page, so the last fallback fails as well.
  PageFiles empty{std::span(table_).subspan(1), hashes_, {}};
  try {
    serve_page_file(empty, "/nothing", policy_);
    FAIL();
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(), "asset not found: /nothing");
  }
}

TEST(CompletePolicy, AddsOrExtendsScriptSrc) {
  std::vector<std::string_view> hashes{"'sha256-a'", "'sha256-b'"};
  EXPECT_EQ(complete_policy("default-src 'self'", hashes),
            "default-src 'self'; script-src 'self' 'sha256-a' 'sha256-b'");
  EXPECT_EQ(complete_policy("script-src 'self' x:; img-src data:", hashes),
            "script-src 'self' x: 'sha256-a' 'sha256-b'; img-src data:");
  EXPECT_EQ(complete_policy("script-src x:", hashes), "script-src 'self' x: 'sha256-a' 'sha256-b'");
  EXPECT_EQ(complete_policy("default-src 'self';  ", {}), "default-src 'self'");
}

TEST(EmbeddedPage, HasThePageWithItsScriptsHashes) {
  const PageFiles& files = embedded_page_files();
  ServedFile page = serve_page_file(files, "/", "default-src 'self'");
  EXPECT_NE(text_of(page.bytes).find("id=\"app\""), std::string::npos);
  // The page's scripts are written into it (one starts the script file): its policy names each.
  const auto own =
      std::find_if(files.inline_hashes.begin(), files.inline_hashes.end(),
                   [](const PageScriptHashes& hashes) { return hashes.page == "/index.html"; });
  // Stops here when the page has no entry, as own is dereferenced next.
  ASSERT_NE(own, files.inline_hashes.end());
  ASSERT_FALSE(own->hashes.empty());
  for (std::string_view hash : own->hashes) {
    // Seven characters of "sha256-", 44 of Base64 for a 32-byte digest and two quotes make 53.
    EXPECT_EQ(hash.size(), 53u);
    EXPECT_NE(page.policy->find(std::string(hash)), std::string::npos) << hash;
  }
}

}  // namespace
}  // namespace envelark::app
