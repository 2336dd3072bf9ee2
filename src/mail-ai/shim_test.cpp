// Tests of the record adapter with stand-in runtime functions: the layout check refuses builds
// whose records differ, and a many-sequence batch is filled as the runtime expects.
#include "mail-ai/shim.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace envelark::ai {
namespace {

// Runs the shim against plain functions that play the runtime, so no library or model is needed.
// The known_ functions return records with the defaults check_record_layout expects, and two
// variants each break one thing about the context record. For decoding, fake_init, fake_free and
// fake_decode record in a FakeBatch what the shim does, and the test reads it afterwards. The
// offsets are written out as numbers here, so a wrong constant in the shim shows up as a failure.
template <typename T>
void put(std::byte* record, std::size_t offset, T value) {
  std::memcpy(record + offset, &value, sizeof value);
}

// Zeroed first, so the fields the check wants as null or 0 already are. It doesn't read offsets 20
// and 74, which show that other non-zero defaults are accepted.
ModelParams known_model() {
  ModelParams p{};
  put<std::int32_t>(p.bytes, 16, -1);
  put<std::int32_t>(p.bytes, 20, 1);
  put<std::uint8_t>(p.bytes, 74, 1);
  return p;
}
ContextParams known_context() {
  ContextParams p{};
  put<std::uint32_t>(p.bytes, 0, 512);
  put<std::uint32_t>(p.bytes, 4, 2048);
  put<std::uint32_t>(p.bytes, 8, 512);
  put<std::uint32_t>(p.bytes, 12, 1);
  put<std::int32_t>(p.bytes, 28, 4);
  put<std::int32_t>(p.bytes, 32, 4);
  put<std::int32_t>(p.bytes, 44, -1);
  put<std::uint8_t>(p.bytes, 129, 1);
  put<std::uint8_t>(p.bytes, 130, 1);
  return p;
}
// The pointers left at zero are part of what the check expects from a batch made out of a plain
// token array.
Batch known_batch(Token* tokens, std::int32_t count) {
  Batch b{};
  put<std::int32_t>(b.bytes, 0, count);
  put<Token*>(b.bytes, 8, tokens);
  return b;
}

// A build whose context record has the older, larger layout.
struct alignas(8) OlderContextParams {
  std::byte bytes[168];
};
OlderContextParams older_context() {
  OlderContextParams p{};
  std::memcpy(p.bytes, known_context().bytes, 160);
  // The extra eight bytes are 0x01, which is neither fill byte, so the probe measures 168 instead
  // of 160 and the size check refuses the record before any field is read.
  put<std::uint64_t>(p.bytes, 160, 0x0101010101010101);
  return p;
}
// The size stays right and only the -1 at offset 44 becomes 0, so this gets past the size check
// and fails on the fields.
ContextParams moved_pooling() {
  ContextParams p = known_context();
  put<std::int32_t>(p.bytes, 44, 0);
  return p;
}

void* address(auto function) { return reinterpret_cast<void*>(function); }

TEST(CheckRecordLayout, AcceptsOnlyTheKnownBuild) {
  EXPECT_EQ(check_record_layout(address(known_model), address(known_context), address(known_batch)),
            std::nullopt);
  EXPECT_EQ(check_record_layout(address(known_model), address(older_context), address(known_batch)),
            "the context record is not the size this worker knows");
  EXPECT_EQ(check_record_layout(address(known_model), address(moved_pooling), address(known_batch)),
            "the context record is laid out differently from what this worker knows");
}

// A batch like the runtime's: arrays for `capacity` tokens, one sequence id each.
struct FakeBatch {
  std::vector<Token> token;
  std::vector<std::int32_t> pos, seq_count;
  std::vector<std::int32_t> seq_storage;
  std::vector<std::int32_t*> seq_ids;
  std::vector<std::int8_t> logits;
  // Stays -1 if decode is never called.
  std::int32_t decoded_tokens = -1;
  bool freed = false;
};
// The shim takes plain function pointers, which can't carry state, so the fakes find their batch
// here. A test must set it before calling the shim.
FakeBatch* fake = nullptr;

Batch fake_init(std::int32_t capacity, std::int32_t, std::int32_t) {
  const auto n = static_cast<std::size_t>(capacity);
  // The -1 entries would show any slot the shim failed to fill.
  fake->token.assign(n, -1);
  fake->pos.assign(n, -1);
  fake->seq_count.assign(n, -1);
  fake->seq_storage.assign(n, -1);
  fake->seq_ids.resize(n);
  // Taken after seq_storage has its final size, since growing it later would leave these pointers
  // dangling.
  for (std::size_t i = 0; i < n; ++i) fake->seq_ids[i] = &fake->seq_storage[i];
  fake->logits.assign(n, 0);
  Batch b{};
  put(b.bytes, 8, fake->token.data());
  put(b.bytes, 24, fake->pos.data());
  put(b.bytes, 32, fake->seq_count.data());
  put(b.bytes, 40, fake->seq_ids.data());
  put(b.bytes, 48, fake->logits.data());
  return b;
}
void fake_free(Batch) { fake->freed = true; }
std::int32_t fake_decode(LlamaContext*, Batch b) {
  // Copies the count at decode time, so it shows that the shim sets the count before the call and
  // not after it.
  std::memcpy(&fake->decoded_tokens, b.bytes, sizeof(std::int32_t));
  return 0;
}

TEST(ShimDecodeSequences, OneSequencePerListEveryTokenAnOutput) {
  FakeBatch batch;
  fake = &batch;
  const Token tokens[] = {10, 11, 12, 20, 21};
  const std::int32_t counts[] = {3, 2};
  EXPECT_EQ(shim_decode_sequences(fake_init, fake_free, fake_decode, nullptr, tokens, counts, 2),
            0);
  EXPECT_EQ(batch.decoded_tokens, 5);
  EXPECT_EQ(batch.token, (std::vector<Token>{10, 11, 12, 20, 21}));
  EXPECT_EQ(batch.pos, (std::vector<std::int32_t>{0, 1, 2, 0, 1}));
  EXPECT_EQ(batch.seq_storage, (std::vector<std::int32_t>{0, 0, 0, 1, 1}));
  EXPECT_EQ(batch.seq_count, (std::vector<std::int32_t>(5, 1)));
  EXPECT_EQ(batch.logits, (std::vector<std::int8_t>(5, 1)));
  EXPECT_TRUE(batch.freed);
  // The batch is a local variable, so the pointer must not outlive the test.
  fake = nullptr;
}

}  // namespace
}  // namespace envelark::ai
