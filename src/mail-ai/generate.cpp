// Generation: tokenising the prompt, sizing the context, decoding, sampling, streaming pieces.
#include "mail-ai/generate.h"

#include <algorithm>

#include "mail-core/unicode.h"

namespace envelark::ai {

namespace {

// Runs one generation from prompt segments to final text. generate_text tokenises the prompt,
// sizes a context for it, decodes it in chunks, then samples one token at a time and decodes each
// so that the next can follow. The bytes of each token wait in a pending buffer until
// take_characters can release whole characters, and strip_think decides which of those are
// streamed. The filter also keeps everything produced, from which final_text works out the text of
// the closing reply.
constexpr std::string_view kOpenThink = "<think>";
constexpr std::string_view kCloseThink = "</think>";
constexpr std::size_t kPromptChunk = 512;  // the context's batch size
// Thinking tokens don't count towards max_tokens, so this separate limit ends a thinking block
// that never closes.
constexpr std::uint32_t kThinkingLimit = 1025;
constexpr std::uint32_t kSeed = 0x5EED;

std::size_t leading_white_space(std::string_view text) {
  const std::string_view trimmed = core::trim_white_space(text);
  // A text of nothing but white space counts as leading in full, without relying on where an empty
  // trimmed view points.
  return trimmed.empty() ? text.size() : static_cast<std::size_t>(trimmed.data() - text.data());
}

// Whether the bytes can still become one character as more arrive: a lead byte followed only by
// continuation bytes, fewer than it announces.
bool incomplete_character(std::string_view bytes) {
  // Needs at least one byte, which take_characters ensures by calling only while bytes remain.
  const auto lead = static_cast<unsigned char>(bytes[0]);
  // Bytes 0xC0, 0xC1 and those above 0xF4 never lead a UTF-8 character and get length 0, as do
  // ASCII and continuation bytes. E2 82 is two bytes of three and may still complete; C3 28
  // already has its two bytes and is refused.
  const std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                             : lead >= 0xE0 && lead <= 0xEF ? 3
                             : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                            : 0;
  if (length == 0 || bytes.size() >= length) return false;
  for (std::size_t i = 1; i < bytes.size(); ++i) {
    if ((static_cast<unsigned char>(bytes[i]) & 0xC0) != 0x80) return false;
  }
  return true;
}

// The context and sampler chain of one request, freed however it ends (chain first).
struct RequestState {
  const RuntimeFunctions& f;
  LlamaContext* context = nullptr;
  LlamaSampler* chain = nullptr;
  ~RequestState() {
    if (chain) f.llama_sampler_free(chain);
    if (context) f.llama_free(context);
  }
};

std::string token_piece(const RuntimeFunctions& f, const LlamaVocab* vocab, Token token) {
  std::string piece(64, '\0');
  std::int32_t length = f.llama_token_to_piece(vocab, token, piece.data(), 64, 0, false);
  // A negative length is the size the piece needs, negated, so the second call gets a buffer of
  // exactly that size. The number is widened before its sign is turned, because the lowest 32-bit
  // value has no positive counterpart.
  if (length < 0) {
    piece.assign(static_cast<std::size_t>(-static_cast<std::int64_t>(length)), '\0');
    length = f.llama_token_to_piece(vocab, token, piece.data(),
                                    static_cast<std::int32_t>(piece.size()), 0, false);
  }
  // If the second call fails too, the piece is empty; otherwise the padding after the real bytes
  // is cut off.
  piece.resize(length < 0 ? 0 : std::min(piece.size(), static_cast<std::size_t>(length)));
  return piece;
}

}  // namespace

// A byte that can never be part of a character becomes U+FFFD at once: left waiting, it would
// hold back every later piece.
std::string take_characters(std::string& pending) {
  std::string text;
  std::size_t at = 0;
  while (at < pending.size()) {
    const core::Decoded d = core::decode_utf8(pending, at);
    if (d.valid) {
      text.append(pending, at, d.length);
      at += d.length;
    } else if (incomplete_character(std::string_view(pending).substr(at))) {
      break;
    } else {
      core::append_utf8(text, 0xFFFD);
      ++at;
    }
  }
  // Only handled bytes leave the buffer. From "a" followed by C3, "a" is answered and C3 stays
  // until A9 arrives to complete the character.
  pending.erase(0, at);
  return text;
}

std::string strip_think(ThinkFilter& filter, std::string_view produced) {
  filter.text.append(produced);
  // The mode stays undecided while the text, past its leading white space, could still grow into
  // the opening tag. "<thi" is held back, and when "s is" follows, the whole "<this is" comes out
  // at once.
  if (filter.mode == ThinkFilter::kUndecided) {
    const std::size_t start = leading_white_space(filter.text);
    const std::string_view t = std::string_view(filter.text).substr(start);
    if (t.size() >= kOpenThink.size()) {
      if (t.starts_with(kOpenThink)) {
        filter.mode = ThinkFilter::kThinking;
        filter.sent = filter.text.size();
      } else {
        filter.mode = ThinkFilter::kVisible;
        // Points past the leading white space only, so text held back in earlier calls is handed
        // out by the last lines of this function.
        filter.sent = start;
      }
    } else if (kOpenThink.starts_with(t)) {
      return {};
    } else {
      filter.mode = ThinkFilter::kVisible;
      filter.sent = start;
    }
  }
  // Checked right after the mode may have changed, since the closing tag can arrive in the same
  // piece as the opening one. The search covers all the text, so a closing tag split over two
  // pieces is found too.
  if (filter.mode == ThinkFilter::kThinking) {
    const std::size_t close = filter.text.find(kCloseThink);
    if (close == std::string::npos) return {};
    filter.mode = ThinkFilter::kVisible;
    filter.sent = filter.text.size();
    const std::string_view after = std::string_view(filter.text).substr(close + kCloseThink.size());
    // Only white space that arrived together with the closing tag is dropped; a later piece "
    // Answer" keeps its space.
    return std::string(after.substr(leading_white_space(after)));
  }
  std::string visible = filter.text.substr(filter.sent);
  filter.sent = filter.text.size();
  return visible;
}

std::expected<std::uint32_t, std::string> compute_context_size(std::uint64_t prompt_tokens,
                                                               std::uint32_t max_tokens,
                                                               bool has_grammar) {
  // In 64 bits: a prompt near the 32-bit limit must not wrap around into a small context.
  const std::uint64_t needed = prompt_tokens + max_tokens + (has_grammar ? 0 : 1024);
  // The 16 extra places give way at the upper limit: 15400 needed gives 15416, while 16380 needed
  // gives 16384 and still fits. Only a need above 16384 itself is refused.
  const std::uint64_t size = std::clamp<std::uint64_t>(needed + 16, 2048, 16384);
  if (needed > size) return std::unexpected("the prompt is too long");
  return static_cast<std::uint32_t>(size);
}

std::string final_text(std::string_view produced) {
  // Works on the whole output and cuts at the first closing tag wherever it stands, with or
  // without an opening tag before it. A block that opened at the start and never closed leaves an
  // empty text.
  if (const std::size_t close = produced.find(kCloseThink); close != std::string_view::npos) {
    return std::string(core::trim_white_space(produced.substr(close + kCloseThink.size())));
  }
  const std::string_view rest = produced.substr(leading_white_space(produced));
  if (rest.starts_with(kOpenThink)) return {};
  return std::string(core::trim_white_space(produced));
}

void generate_text(const GenerateRequest& request, LoadedModels& models,
                   const std::atomic<std::uint64_t>& cancel_slot, const ReplySink& reply) {
  const auto failed = [&](std::string reason) {
    reply(FailedReply{request.id, std::move(reason)});
  };
  const auto step_failed = [&](std::string step) {
    failed(runtime_error_text(RuntimeError::step(std::move(step))));
  };
  // The slot holds the id of the request to stop, so an id meant for another request has no effect
  // here.
  const auto cancelled = [&] { return cancel_slot.load() == request.id; };

  auto loaded = get_or_load_model(models, request.model);
  if (!loaded) return failed(loaded.error());
  const LoadedModel& model = **loaded;
  const RuntimeFunctions& f = model.binding().fn();

  std::vector<Token> tokens;
  // Tokenised segment by segment so that each trusted flag applies to its own text alone.
  for (const Segment& segment : request.prompt) {
    const std::vector<Token> part =
        tokenize_text(model.binding(), model.vocab(), segment.text, false, segment.trusted);
    tokens.insert(tokens.end(), part.begin(), part.end());
  }
  const auto size =
      compute_context_size(tokens.size(), request.max_tokens, request.grammar.has_value());
  if (!size) return failed(size.error());
  // Nothing to sample from: the runtime must not be asked for a token of an empty context.
  if (tokens.empty()) return reply(DoneReply{request.id, {}, 0, false});

  RequestState state{f};
  const ContextRequest settings{*size, kPromptChunk, 1, request.threads, 0, 0, 0};
  state.context = shim_init_context(f.llama_context_default_params, f.llama_init_from_model,
                                    model.model(), &settings);
  if (!state.context) return step_failed("make a context");

  // In chunks no larger than the batch: a longer decode aborts inside the runtime.
  for (std::size_t at = 0; at < tokens.size(); at += kPromptChunk) {
    // Checked between chunks so that a long prompt can be stopped before it is read to the end;
    // 1200 tokens are read as 512, 512 and 176.
    if (cancelled()) return reply(DoneReply{request.id, {}, 0, true});
    const auto count = static_cast<std::int32_t>(std::min(kPromptChunk, tokens.size() - at));
    if (shim_decode_tokens(f.llama_batch_get_one, f.llama_decode, state.context, tokens.data() + at,
                           count) != 0) {
      return step_failed("read the tokens");
    }
  }

  // A fresh chain for every request: a grammar sampler is spent after one generation.
  state.chain =
      shim_init_sampler_chain(f.llama_sampler_chain_default_params, f.llama_sampler_chain_init);
  if (!state.chain) return step_failed("make a sampler");
  if (request.grammar) {
    // The runtime takes a C string, which would end at the NUL and silently drop the rest of the
    // grammar.
    if (request.grammar->find('\0') != std::string::npos) {
      return step_failed("read a grammar with a NUL in it");
    }
    LlamaSampler* grammar =
        f.llama_sampler_init_grammar(model.vocab(), request.grammar->c_str(), "root");
    if (!grammar) return step_failed("parse the grammar");
    // The chain owns the samplers added to it, so freeing the chain in RequestState frees them
    // all.
    f.llama_sampler_chain_add(state.chain, grammar);
  }
  f.llama_sampler_chain_add(
      state.chain,
      f.llama_sampler_init_penalties(f.llama_vocab_n_tokens(model.vocab()), 64, 1.1f, 0.0f, 0.0f));
  // Samplers run in the order they were added, and the last one must pick the token. At zero or
  // below that is the likeliest token; above it, one is drawn at random from the narrowed
  // candidates, with the same seed for each request.
  if (request.temperature <= 0.0f) {
    f.llama_sampler_chain_add(state.chain, f.llama_sampler_init_greedy());
  } else {
    f.llama_sampler_chain_add(state.chain, f.llama_sampler_init_top_k(50));
    f.llama_sampler_chain_add(state.chain, f.llama_sampler_init_top_p(0.95f, 1));
    f.llama_sampler_chain_add(state.chain, f.llama_sampler_init_temp(request.temperature));
    f.llama_sampler_chain_add(state.chain, f.llama_sampler_init_dist(kSeed));
  }

  ThinkFilter filter;
  std::string pending;
  std::uint32_t visible = 0;
  std::uint32_t thinking = 0;
  bool was_cancelled = false;
  while (request.max_tokens > 0) {
    if (thinking >= kThinkingLimit) break;
    if (cancelled()) {
      was_cancelled = true;
      break;
    }
    // Index -1 asks for the last position decoded, which is why each sampled token must be decoded
    // before the next turn.
    Token token = f.llama_sampler_sample(state.chain, state.context, -1);
    if (f.llama_vocab_is_eog(model.vocab(), token)) break;
    // Read before strip_think can change the mode: the token that completes the opening tag counts
    // as visible, and the one that completes the closing tag as thinking.
    const bool thinking_token = filter.mode == ThinkFilter::kThinking;
    pending += token_piece(f, model.vocab(), token);
    if (const std::string whole = take_characters(pending); !whole.empty()) {
      const std::string shown = strip_think(filter, whole);
      if (!shown.empty()) reply(PieceReply{request.id, shown});
    }
    if (shim_decode_tokens(f.llama_batch_get_one, f.llama_decode, state.context, &token, 1) != 0) {
      return step_failed("read the tokens");
    }
    if (thinking_token) {
      ++thinking;
    } else if (++visible >= request.max_tokens) {
      break;
    }
  }
  // Bytes of a character that never completed are repaired and added to the filter's text. They
  // show in the final text but are not streamed as a piece.
  if (!pending.empty()) strip_think(filter, core::repair_utf8(pending));
  reply(DoneReply{request.id, final_text(filter.text), visible, was_cancelled});
}

}  // namespace envelark::ai
