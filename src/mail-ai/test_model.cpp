// Writing tiny GGUF (version 3) model files.
#include "mail-ai/test_model.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace envelark::ai::testing {

namespace {

// Builds a complete GGUF model in memory and writes it to disk in one go. A vocabulary and a list
// of tensors come first, then the key-value section in a Writer of its own, and last the file
// itself: header, keys, tensor table and data. The weights come from a fixed random sequence, so
// the same settings give the same file. The offsets in the tensor table have to agree with the
// padding put between the tensors' data.
constexpr std::uint32_t kString = 8, kArray = 9, kU32 = 4, kI32 = 5, kF32 = 6;
// GGUF's default alignment, which applies because no key in the file sets another.
constexpr std::size_t kAlignment = 32;

class Writer {
 public:
  template <typename T>
  void raw(T value) {
    // Copies the value in the machine's own byte order, which on x86-64 is the little-endian order
    // GGUF uses.
    const auto* bytes = reinterpret_cast<const char*>(&value);
    out.append(bytes, sizeof value);
  }
  // GGUF strings are a 64-bit length and the bytes, with no NUL at the end.
  void string(const std::string& text) {
    raw<std::uint64_t>(text.size());
    out += text;
  }
  void pad() {
    while (out.size() % kAlignment) out += '\0';
  }
  std::string out;
};

struct Tensor {
  std::string name;
  std::vector<std::uint64_t> shape;  // innermost first
  std::vector<float> data;
};

// The same numbers on every run.
class Random {
 public:
  float next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    // The top 24 bits divided by 2^24 give a value from 0 up to but not including 1, so the result
    // lies from -0.5 up to but not including 0.5.
    return static_cast<float>(static_cast<double>(state_ >> 40) / 16777216.0 - 0.5);
  }

 private:
  std::uint64_t state_ = 0x5EED;
};

Tensor make(const std::string& name, std::vector<std::uint64_t> shape, Random& random, float scale,
            bool ones = false) {
  std::uint64_t count = 1;
  for (auto n : shape) count *= n;
  Tensor tensor{name, std::move(shape), std::vector<float>(count)};
  // A tensor of ones draws no numbers. The others do, so adding or reordering them changes the
  // weights of every later one.
  for (float& x : tensor.data) x = ones ? 1.0f : random.next() * scale;
  return tensor;
}

}  // namespace

std::filesystem::path runtime_folder() { return ENVELARK_LLAMA_RUNTIME_DIR; }

// A token's id is its index in tokens, and types and scores run parallel to it. Byte b has id 3 +
// b, so byte 0x01 is token 4. With the word-start mark and two pieces per letter, the vocabulary
// has 3 + 256 + 1 + 52 = 312 entries.
void write_tiny_model(const std::filesystem::path& file, const TinyModel& model) {
  // Vocabulary: three specials, the 256 bytes, then a few pieces.
  std::vector<std::string> tokens = {"<unk>", "<s>", "</s>"};
  std::vector<std::int32_t> types = {2, 3, 3};
  for (int b = 0; b < 256; ++b) {
    char name[8];
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    tokens.push_back(name);
    types.push_back(6);
  }
  const std::string space = "\xE2\x96\x81";  // the tokenizer's word-start mark
  tokens.push_back(space);
  types.push_back(1);
  for (char c = 'a'; c <= 'z'; ++c) {
    tokens.push_back(std::string(1, c));
    types.push_back(1);
    tokens.push_back(space + c);
    types.push_back(1);
  }
  std::vector<float> scores(tokens.size());
  // Each score is lower than the one before, so no two pieces tie when the tokenizer chooses a
  // merge.
  for (std::size_t i = 0; i < scores.size(); ++i) scores[i] = -static_cast<float>(i);
  const auto vocab = static_cast<std::uint64_t>(tokens.size());

  const auto e = static_cast<std::uint64_t>(model.embedding_width);
  const std::uint64_t f = 2 * e;
  // The embedding width is shared out among the heads, so it must be a multiple of 4; 48 gives 12
  // each.
  const std::uint32_t heads = 4;
  Random random;
  std::vector<Tensor> tensors;
  tensors.push_back(make("token_embd.weight", {e, vocab}, random, 1.0f));
  tensors.push_back(make("output_norm.weight", {e}, random, 0, true));
  tensors.push_back(make("output.weight", {e, vocab}, random, 1.0f));
  for (int l = 0; l < model.layers; ++l) {
    const std::string p = "blk." + std::to_string(l) + ".";
    tensors.push_back(make(p + "attn_norm.weight", {e}, random, 0, true));
    tensors.push_back(make(p + "attn_q.weight", {e, e}, random, 0.5f));
    tensors.push_back(make(p + "attn_k.weight", {e, e}, random, 0.5f));
    tensors.push_back(make(p + "attn_v.weight", {e, e}, random, 0.5f));
    tensors.push_back(make(p + "attn_output.weight", {e, e}, random, 0.5f));
    tensors.push_back(make(p + "ffn_norm.weight", {e}, random, 0, true));
    // Shapes are innermost first, so {e, f} takes e values to f, and ffn_down takes them back.
    tensors.push_back(make(p + "ffn_gate.weight", {e, f}, random, 0.5f));
    tensors.push_back(make(p + "ffn_down.weight", {f, e}, random, 0.5f));
    tensors.push_back(make(p + "ffn_up.weight", {e, f}, random, 0.5f));
  }
  // Index 0 is token_embd.weight because it is pushed first. A single NaN is enough to make the
  // loader's weight check fail.
  if (model.broken_weight) tensors[0].data[5] = std::numeric_limits<float>::quiet_NaN();

  Writer w;
  std::uint64_t kv_count = 0;
  // Kept apart because the header states the number of keys before the keys themselves.
  Writer kv;
  const auto key = [&](const std::string& name, std::uint32_t type) {
    kv.string(name);
    kv.raw(type);
    ++kv_count;
  };
  key("general.architecture", kString), kv.string("llama");
  key("llama.context_length", kU32), kv.raw<std::uint32_t>(16384);
  key("llama.embedding_length", kU32), kv.raw<std::uint32_t>(static_cast<std::uint32_t>(e));
  key("llama.block_count", kU32), kv.raw<std::uint32_t>(static_cast<std::uint32_t>(model.layers));
  key("llama.feed_forward_length", kU32), kv.raw<std::uint32_t>(static_cast<std::uint32_t>(f));
  key("llama.attention.head_count", kU32), kv.raw<std::uint32_t>(heads);
  key("llama.attention.head_count_kv", kU32), kv.raw<std::uint32_t>(heads);
  key("llama.attention.layer_norm_rms_epsilon", kF32), kv.raw<float>(1e-5f);
  // The comma joins key and value into one statement, so the if covers both. With a semicolon the
  // value would be written even without its key.
  if (model.mean_pooling) key("llama.pooling_type", kU32), kv.raw<std::uint32_t>(1);
  key("tokenizer.ggml.model", kString), kv.string("llama");
  // An array is its element type, its length and then the bare elements.
  key("tokenizer.ggml.tokens", kArray), kv.raw(kString), kv.raw<std::uint64_t>(vocab);
  for (const std::string& t : tokens) kv.string(t);
  key("tokenizer.ggml.token_type", kArray), kv.raw(kI32), kv.raw<std::uint64_t>(vocab);
  for (std::int32_t t : types) kv.raw(t);
  key("tokenizer.ggml.scores", kArray), kv.raw(kF32), kv.raw<std::uint64_t>(vocab);
  for (float s : scores) kv.raw(s);
  key("tokenizer.ggml.bos_token_id", kU32), kv.raw<std::uint32_t>(1);
  key("tokenizer.ggml.eos_token_id", kU32), kv.raw<std::uint32_t>(2);
  key("tokenizer.ggml.unknown_token_id", kU32), kv.raw<std::uint32_t>(0);

  w.out = "GGUF";
  w.raw<std::uint32_t>(3);
  w.raw<std::uint64_t>(tensors.size());
  w.raw<std::uint64_t>(kv_count);
  w.out += kv.out;
  std::uint64_t offset = 0;
  for (const Tensor& t : tensors) {
    w.string(t.name);
    w.raw<std::uint32_t>(static_cast<std::uint32_t>(t.shape.size()));
    for (auto n : t.shape) w.raw<std::uint64_t>(n);
    w.raw<std::uint32_t>(0);  // F32
    w.raw<std::uint64_t>(offset);
    // Offsets count from the start of the data section and are rounded up to 32, so after 100
    // bytes of data the next tensor would start at 128.
    offset += (t.data.size() * sizeof(float) + kAlignment - 1) / kAlignment * kAlignment;
  }
  // Starts the data on a multiple of 32 in the file. Only then does the padding after each tensor,
  // which goes by the file size, match the offsets in the table.
  w.pad();
  for (const Tensor& t : tensors) {
    w.out.append(reinterpret_cast<const char*>(t.data.data()), t.data.size() * sizeof(float));
    w.pad();
  }
  std::ofstream(file, std::ios::binary)
      .write(w.out.data(), static_cast<std::streamsize>(w.out.size()));
}

}  // namespace envelark::ai::testing
