#pragma once
// Runs the chunks of a synthesis on a few long-lived threads, one lane per model variant.
//
// A model runs one prediction at a time, so more threads for the chunks of one variant only
// queue on it; and every thread that runs a model builds an OpenMP team of its own, which lives
// as long as the thread. So the chunks go to lanes whose threads live for the process: one
// thread per lane, chunks in index order on each lane, inputs built only when a chunk runs.
// The threads and what they use are never destroyed: chunks may be running when exit begins.
#include <cstddef>
#include <functional>
#include <vector>

#include "vornic/hub/model_names.h"

namespace vornic::KokoroSynthesizer {

inline constexpr size_t kChunkLaneCount = 2;

// The lane of each chunk: one lane per variant when the processors this process may use hold
// two predictions' intra-op threads at once; otherwise every chunk on lane 0, in order.
std::vector<size_t> chunkLanes(const std::vector<ModelNames::TTS::Variant>& variants);

// Calls work(i) for every chunk i on the thread of lanes[i] (below kChunkLaneCount), in index
// order within a lane, with the caller's synthesis context. The first error stops every chunk
// that has not started; the call returns once none of its chunks runs any more, rethrowing that
// error. Concurrent calls take turns on a lane, one chunk each, so a short call waits for about
// one chunk of each call ahead of it. A forked child starts lanes of its own. Once the process
// is exiting no chunk starts (exit waits for the running ones) and a new call throws
// TTSError::processingFailed.
void runChunks(const std::vector<size_t>& lanes, const std::function<void(size_t index)>& work);

// Called on the thread that runs each chunk, with running true just before the chunk runs and
// false once it is done, so tests and benchmarks can see where and when chunks run. An empty
// function removes it.
void setChunkObserverForTesting(std::function<void(size_t index, bool running)> observer);

}  // namespace vornic::KokoroSynthesizer
