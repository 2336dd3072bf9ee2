// Tiny GGUF models for the worker's tests: a llama-architecture model with random weights and a
// byte-level vocabulary, small enough to load and run in milliseconds. Its output is meaningless;
// what the tests check is the road through the runtime.
#pragma once
#include <filesystem>

namespace envelark::ai::testing {

struct TinyModel {
  int embedding_width = 32;
  int layers = 1;
  bool mean_pooling = false;   // an embedding model: one pooled vector per sequence
  bool broken_weight = false;  // one weight NaN, which the runtime's tensor check must refuse
};

// Writes the model file.
void write_tiny_model(const std::filesystem::path& file, const TinyModel& model);

// The llama.cpp runtime folder the tests load.
std::filesystem::path runtime_folder();

}  // namespace envelark::ai::testing
