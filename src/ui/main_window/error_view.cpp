#include "ui/main_window/error_view.h"

#include "app/transcriber_availability.h"
#include "ui/main_window/card_pieces.h"
#include "ui/main_window/main_window_rules.h"

namespace voxlet {

using cards::caption;
using cards::title;

ErrorView::ErrorView(const std::string& message, MainWindowServices& services, QWidget* systemAudio,
                     std::function<void()> openSettings, SetUpCard setUpCard, QWidget* parent)
    : QWidget(parent) {
  setObjectName("errorView");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(16);
  const bool noSpeech = isNoSpeechMessage(message);
  // Speech heard and transcribed to no words: the voice was there, so only
  // the heading is said.
  const bool blank = noSpeech && message != "No audio recorded" && services.app.lastTranscriptionWasBlank();
  // Waiting for the model's download is a notice, not a fault.
  const bool waiting = isDownloadUnderWayMessage(message);
  auto* card = new Panel(Theme::surface(), 24, 24, &Theme::cardShadow());
  card->setObjectName("errorCard");
  card->column()->setSpacing(12);
  auto* symbol = noSpeech  ? new SymbolView("waveform.slash", Theme::textTertiary(), 40)
                 : waiting ? new SymbolView("clock", Theme::accentText(), 40)
                           : new SymbolView("exclamationmark.triangle.fill", Theme::error(), 40);
  symbol->setObjectName("errorSymbol");
  card->column()->addWidget(symbol, 0, Qt::AlignHCenter);
  // Nothing could transcribe: not a fault to retry but a setup step.
  const bool notReady = isNothingToTranscribeMessage(message);
  auto* heading = title(noSpeech ? "No speech detected" : notReady ? "Not ready to record" : "Something went wrong");
  heading->setObjectName("errorTitle");
  card->column()->addWidget(heading, 0, Qt::AlignHCenter);
  const bool cardBelow = notReady && setUpCard == SetUpCard::below;
  auto* explanation = caption(noSpeech    ? std::string("No voice activity was detected during the recording")
                              : cardBelow ? reasonAboveDownloadCard(message)
                                          : message,
                              Theme::textSecondary());
  explanation->setObjectName("errorMessage");
  explanation->setAlignment(Qt::AlignHCenter);
  explanation->setWordWrap(true);
  explanation->setVisible(!blank);
  card->column()->addWidget(explanation);
  column->addWidget(card);
  if (systemAudio) column->addWidget(systemAudio);
  // Without a model the idle card offers the download; an API-only mode
  // needs the address, which Settings holds. A download under way needs
  // nothing but time.
  const bool toSettings = message == kNoTranscriberApiOnly && openSettings;
  const bool setUp = notReady && !waiting && !cardBelow;
  // It only closes the card (nothing is retried from here), and says so.
  auto* again = new PillButton(setUp ? (toSettings ? "Open Settings" : "Set Up") : "Dismiss",
                               PillStyle{"", 0, fontOf(Theme::bodyFont(), QFont::Medium), Theme::textOnAccent(),
                                         Theme::accent(), 32, 12, 16, 0, nullptr});
  again->setObjectName("tryAgainButton");
  column->addWidget(again, 0, Qt::AlignHCenter);
  connect(again, &QAbstractButton::clicked, this, [&services, toSettings, openSettings] {
    services.app.reset();
    if (toSettings) openSettings();
  });
}

}  // namespace voxlet
