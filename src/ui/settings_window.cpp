#include "ui/settings_window.h"

#include <QCheckBox>
#include <QVBoxLayout>

namespace voxlet {
namespace {

QCheckBox* bind(QWidget* parent, const char* objectName, const QString& label, Setting<bool>& setting) {
  auto* box = new QCheckBox(label, parent);
  box->setObjectName(objectName);
  box->setChecked(setting.get());
  QObject::connect(box, &QCheckBox::toggled, parent, [&setting](bool on) { setting = on; });
  return box;
}

}  // namespace

SettingsWindow::SettingsWindow(AppSettings& settings) : settings_(settings) {
  setWindowTitle("Voxlet Settings");
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(bind(this, "autoCopy", "Copy the transcription to the clipboard", settings_.autoCopyToClipboard));
  layout->addWidget(bind(this, "autoPaste", "Paste into the active application", settings_.autoPasteToActiveApp));
  layout->addWidget(bind(this, "pauseMedia", "Pause media while recording", settings_.pauseAudioWhileRecording));
  layout->addStretch(1);
}

}  // namespace voxlet
