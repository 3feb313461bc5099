// The metadata header of GGUF model files (versions 2 and 3) and the context
// length this machine's memory can hold for a model.
//
// The chat engine's key-value cache grows with the context length. A
// manifest's context length suits the largest machines; on a smaller one the
// model plus that cache would not fit beside the rest of the system, so the
// context is derived from the model's shape and the memory.
#pragma once

#include <cstdint>
#include <string>

#include "core/result.h"

namespace velko::models {

/// The shape of one model. Every number is 0 when the file does not give it.
/// Numeric keys are the architecture's name followed by a suffix: for
/// "llama", BlockCount is "llama.block_count".
struct GGUF {
  std::string Architecture;        // "general.architecture"
  int64_t BlockCount = 0;          // ".block_count"
  int64_t HeadCount = 0;           // ".attention.head_count"
  int64_t HeadCountKV = 0;         // ".attention.head_count_kv"
  int64_t KeyLength = 0;           // ".attention.key_length"
  int64_t ValueLength = 0;         // ".attention.value_length"
  int64_t EmbeddingLength = 0;     // ".embedding_length"
  int64_t ContextLength = 0;       // ".context_length"
  int64_t FullAttentionInterval = 0;  // ".full_attention_interval"
  int64_t SSMConvKernel = 0;       // ".ssm.conv_kernel"
  int64_t SSMStateSize = 0;        // ".ssm.state_size"
  int64_t SSMGroupCount = 0;       // ".ssm.group_count"
  int64_t SSMTimeStepRank = 0;     // ".ssm.time_step_rank"
  int64_t SSMInnerSize = 0;        // ".ssm.inner_size"

  /// Bytes of key-value cache per token at `bytesPerElement` bytes per
  /// cached element, or 0 when the shape does not allow the computation.
  int64_t KVBytesPerToken(int64_t bytesPerElement) const;
};

/// Memory kept for everything but the model and its cache.
inline constexpr int64_t kReserveBytes = 2684354560;  // 2.5 GiB
/// Context lengths are multiples of this.
inline constexpr int64_t kContextGranularity = 4096;
/// A smaller context is no use and counts as no result.
inline constexpr int64_t kMinimumContext = 8192;

/// Reads the header's metadata; tensor information and data are never read.
/// Sanity limits bound what a damaged file can make the reader do.
core::Result<GGUF> ReadGGUF(const std::string& path);

/// The largest context, in steps of 4,096 tokens, that `memoryBytes` holds
/// beside a model file of `fileBytes`; 0 when that is under 8,192 tokens or
/// the inputs do not allow the computation.
int64_t DeriveContextSize(const GGUF& g, int64_t fileBytes, int64_t memoryBytes, int64_t bytesPerElement);

/// DeriveContextSize for the model file at path; 0 when it is not a regular
/// file or not a readable GGUF file.
int64_t DeriveContextSizeForModel(const std::string& path, int64_t memoryBytes, int64_t bytesPerElement);

}  // namespace velko::models
