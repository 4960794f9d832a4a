// The models' wiring: the cloud API, the shared Whisper downloader and the
// start-up bootstrap of the local models. GUI thread, at start-up; the
// production graph owns what is made here.

#include "main/production_graph.h"

namespace voxlet::wiring {

void wireModels(ProductionGraph& g) {
  g.api = std::make_unique<APIService>(g.http, g.settings);
  APIService::setShared(g.api.get());
  g.cloud = std::make_unique<CloudApiAdapter>(*g.api);
  ModelDownloadService::setShared(&g.whisperDownloads);
  g.bootstrap = std::make_unique<ModelBootstrapService>(
      g.main, g.utility, g.settings,
      ModelBootstrapService::Services{g.bootstrapTranscription, g.languageModel, g.entityModels, g.whisperDownloads,
                                      g.entityDownloads});
  ModelBootstrapService::setShared(g.bootstrap.get());
  GLiNER2Service::setShared(&g.gliner2);
}

}  // namespace voxlet::wiring
