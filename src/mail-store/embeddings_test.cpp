// Tests of message vectors and sender logos.
#include "mail-store/embeddings.h"

#include <gtest/gtest.h>

#include "mail-store/ingest.h"
#include "mail-store/logos.h"
#include "mail-store/test_support.h"

namespace envelark::store {
namespace {

// Tests storing vectors, the strictness of the row readers, and the sender logo functions, on a
// store with messages a and b in account 1. SetUp keeps their ids in a_ and b_ for the tests to
// refer to. The rows() helper reads a message's chunks straight from the table, markers included,
// which read_search_vectors would leave out.
class Embeddings : public testing::StoreTest {
 protected:
  void SetUp() override {
    add_account(1, "me@home.example");
    store_message(db_, std::vector{message(1, "a", "t", 100), message(1, "b", "t", 200)});
    a_ = message_id(1, "a");
    b_ = message_id(1, "b");
  }
  std::vector<std::pair<std::int64_t, Bytes>> rows(std::int64_t message) {
    Statement s = db_.prepare(
        "SELECT chunk, vector FROM embeddings WHERE model = ?1 AND message_id = ?2 ORDER BY chunk");
    s.bind_all(kSearchModel, message);
    std::vector<std::pair<std::int64_t, Bytes>> out;
    while (s.step()) out.emplace_back(s.column_int(0), s.column_blob(1));
    return out;
  }
  static Bytes bytes(std::initializer_list<int> values) {
    Bytes out;
    // Going through a signed byte lets one helper serve both vectors and images: -127 becomes the
    // byte 0x81, and 0x89 wraps to -119, which is the same byte 0x89.
    for (int v : values) out.push_back(static_cast<std::byte>(static_cast<std::int8_t>(v)));
    return out;
  }
  std::int64_t a_ = 0, b_ = 0;
};

TEST_F(Embeddings, ChunksReplaceEarlierVectorsAndEmptyListsGetTheMarker) {
  // One batch covers three cases: a has no chunks, b has one, and 999 is the id of no stored
  // message.
  std::vector<MessageVectors> first{{a_, {}}, {b_, {bytes({1, -127, 127})}}, {999, {bytes({1})}}};
  store_embeddings(db_, first);
  EXPECT_EQ(rows(a_), (std::vector<std::pair<std::int64_t, Bytes>>{{-1, Bytes{}}}));
  EXPECT_EQ(rows(999).size(), 0u);  // deleted meanwhile: skipped, no failure
  // The second batch gives a two chunks, so its marker at -1 must go and chunks 0 and 1 take its
  // place.
  std::vector<MessageVectors> second{{a_, {bytes({5}), bytes({-5})}}};
  store_embeddings(db_, second);
  EXPECT_EQ(rows(a_),
            (std::vector<std::pair<std::int64_t, Bytes>>{{0, bytes({5})}, {1, bytes({-5})}}));
  // An empty batch must not fail; the read below still finds a's first vector afterwards.
  store_embeddings(db_, {});

  Statement vectors = db_.prepare(
      "SELECT message_id, vector FROM embeddings WHERE model = ?1 AND chunk >= 0 "
      "ORDER BY message_id, chunk");
  vectors.bind(1, kSearchModel);
  ASSERT_TRUE(vectors.step());
  // Rows come by message id and then chunk, so this relies on a having a lower id than b.
  EXPECT_EQ(read_vector_row(vectors), (VectorRow{a_, bytes({5})}));
}

TEST_F(Embeddings, RowReadersAreStrict) {
  Statement unembedded = db_.prepare(
      "SELECT m.id, m.subject, b.text FROM messages m LEFT JOIN bodies b ON b.message_id = m.id "
      "WHERE m.id = ?1");
  unembedded.bind(1, a_);
  ASSERT_TRUE(unembedded.step());
  EXPECT_EQ(read_unembedded_row(unembedded), (UnembeddedRow{a_, "Subject of a", "Body of a"}));
  // A text value in the vector's place must throw instead of being read as bytes.
  Statement not_blob = db_.prepare("SELECT 1, 'text'");
  ASSERT_TRUE(not_blob.step());
  EXPECT_THROW(read_vector_row(not_blob), DbError);
}

TEST_F(Embeddings, SenderLogosAndTheirChecks) {
  EXPECT_EQ(get_sender_logo(db_, "brand.example"), std::nullopt);
  // The first row leaves out kind and content_type, so its expected logo below shows what the
  // column defaults read as. The last row holds text where the image should be a BLOB, and reading
  // it must throw.
  db_.execute_batch(
      "INSERT INTO sender_logos (domain, image, updated_at) VALUES ('brand.example', x'3c73', 1);"
      "INSERT INTO sender_logos (domain, image, updated_at, kind, content_type) "
      "VALUES ('shop.example', x'89', 1, 'favicon', 'image/png'),"
      "('bad.example', 'text', 1, 'bimi', 'image/svg+xml')");
  EXPECT_EQ(get_sender_logo(db_, "brand.example"),
            (SenderLogo{bytes({0x3c, 0x73}), false, "image/svg+xml"}));
  EXPECT_EQ(get_sender_logo(db_, "shop.example"), (SenderLogo{bytes({0x89}), true, "image/png"}));
  EXPECT_THROW(get_sender_logo(db_, "bad.example"), DbError);
  // Both calls report one changed row, but the second must update the first's row: the table ends
  // with a single check, at 200.
  EXPECT_EQ(set_logo_check_after(db_, "brand.example", 100), 1);
  EXPECT_EQ(set_logo_check_after(db_, "brand.example", 200), 1);
  EXPECT_EQ(testing::scalar_int(db_, "SELECT count(*) FROM logo_checks"), 1);
  EXPECT_EQ(testing::scalar_int(db_, "SELECT check_after FROM logo_checks"), 200);
}

}  // namespace
}  // namespace envelark::store
