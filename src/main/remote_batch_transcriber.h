#pragma once
// The remote sessions' batches through the processing provider, with the
// context "general": in the cloud, one transcribe-and-correct request below
// 60 s and a transcription followed by a correction above; locally, the
// engine, as a background run that gives way to the user's dictation,
// followed by the local language model's clean-up. Main thread.

#include "streaming/remote_transcription_service.h"

namespace voxlet {

class ProviderRemoteBatchTranscriber final : public RemoteBatchTranscriber {
 public:
  Task<Result<std::string>> transcribe(std::vector<float> samples) override;
};

}  // namespace voxlet
