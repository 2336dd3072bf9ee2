// The AI worker's protocol: requests into its standard input and replies out of its standard
// output, one compact JSON object per line ended by a line feed.
//
// The worker reads requests with parse_request and writes replies with write_reply; the
// application writes requests with encode_request and reads replies with parse_reply. Pure
// functions apart from write_reply, which any thread may call.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace envelark::ai {

// One piece of a prompt. Only trusted text may turn into the model's control tokens: the chat
// template's markers are trusted, everything written by people is not.
struct Segment {
  std::string text;
  bool trusted = false;
  friend bool operator==(const Segment&, const Segment&) = default;
};

struct EmbedRequest {
  std::uint64_t id = 0;
  std::string model;  // path of the GGUF file
  std::vector<std::string> texts;
  std::int32_t threads = 0;
  friend bool operator==(const EmbedRequest&, const EmbedRequest&) = default;
};

struct GenerateRequest {
  std::uint64_t id = 0;
  std::string model;
  std::vector<Segment> prompt;
  std::uint32_t max_tokens = 0;
  std::optional<std::string> grammar;
  float temperature = 0;
  std::int32_t threads = 0;
  friend bool operator==(const GenerateRequest&, const GenerateRequest&) = default;
};

// Stops the generation with this id.
struct CancelRequest {
  std::uint64_t id = 0;
  friend bool operator==(const CancelRequest&, const CancelRequest&) = default;
};

struct LoadRequest {
  std::uint64_t id = 0;
  std::string model;
  friend bool operator==(const LoadRequest&, const LoadRequest&) = default;
};

using Request = std::variant<EmbedRequest, GenerateRequest, CancelRequest, LoadRequest>;

struct ReadyReply {
  std::optional<std::string> gpu;  // the device in use; none on the processor
  std::vector<std::string> gpus;   // every usable graphics device
  friend bool operator==(const ReadyReply&, const ReadyReply&) = default;
};
struct VectorsReply {
  std::uint64_t id = 0;
  std::vector<std::vector<float>> vectors;
  friend bool operator==(const VectorsReply&, const VectorsReply&) = default;
};
struct PieceReply {
  std::uint64_t id = 0;
  std::string text;
  friend bool operator==(const PieceReply&, const PieceReply&) = default;
};
struct DoneReply {
  std::uint64_t id = 0;
  std::string text;
  std::uint32_t tokens = 0;
  bool cancelled = false;
  friend bool operator==(const DoneReply&, const DoneReply&) = default;
};
// Id 0 belongs to no request: a failed start or an unreadable request line.
struct FailedReply {
  std::uint64_t id = 0;
  std::string reason;
  friend bool operator==(const FailedReply&, const FailedReply&) = default;
};
struct LoadedReply {
  std::uint64_t id = 0;
  friend bool operator==(const LoadedReply&, const LoadedReply&) = default;
};

using Reply =
    std::variant<ReadyReply, VectorsReply, PieceReply, DoneReply, FailedReply, LoadedReply>;

// One request line (without its line feed), or why it can't be read, in the words the worker
// answers with after "unreadable request: ".
std::expected<Request, std::string> parse_request(std::string_view line);

// The request's line, line feed included; fails when the model path is not valid UTF-8.
std::expected<std::string, std::string> encode_request(const Request& request);

// The reply's JSON text, without the line feed.
std::string encode_reply(const Reply& reply);

// Writes the reply as one line on standard output and flushes it, holding the stream's lock so
// that lines from two threads never mix. A reply that can't be written is lost without notice.
void write_reply(const Reply& reply);

// One reply line; nothing for a line that isn't a well-formed reply.
std::optional<Reply> parse_reply(std::string_view line);

// A 32-bit float in the shortest form that reads back the same: 1.0, 0.000123, 1e-7, 1e+13.
std::string format_float(float value);

}  // namespace envelark::ai
