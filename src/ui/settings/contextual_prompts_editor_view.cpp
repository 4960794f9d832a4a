#include "ui/settings/contextual_prompts_editor_view.h"

#include <QApplication>
#include <QBoxLayout>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QScrollArea>
#include <optional>

#include "ui/settings/settings_symbols.h"
#include "ui/settings/settings_widgets.h"
#include "ui/sheets/undo_bar.h"

namespace voxlet {
namespace {

void paintBackground(QWidget* w) {
  QPalette p = w->palette();
  p.setColor(QPalette::Window, Theme::background());
  w->setPalette(p);
  w->setAutoFillBackground(true);
}

QPlainTextEdit* promptEditor(int height, QWidget* parent) {
  auto* editor = new QPlainTextEdit(parent);
  editor->setFont(Theme::captionFont().font());
  editor->setFixedHeight(height);
  // A prompt is one paragraph: Tab moves on to the buttons, as in the fields above.
  editor->setTabChangesFocus(true);
  editor->setFrameShape(QFrame::NoFrame);
  editor->setStyleSheet(QString("QPlainTextEdit { background: %1; border-radius: 12px; padding: 4px; color: %2; }")
                            .arg(Theme::surfaceSecondary().name(), Theme::textPrimary().name()));
  return editor;
}

QVBoxLayout* fieldGroup(const char* label, QWidget* field, QVBoxLayout* parent, QWidget* owner) {
  auto* group = new QVBoxLayout;
  group->setSpacing(12);
  group->addWidget(makeLabel(label, Theme::captionFont(), Theme::textSecondary(), owner));
  group->addWidget(field);
  // The label above is the field's name (a placeholder is no name, and goes once typed over).
  field->setAccessibleName(label);
  parent->addLayout(group);
  return group;
}

QPushButton* prominent(const char* text, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setDefault(true);
  b->setStyleSheet(QString("QPushButton { background: %1; color: %4; border-radius: 6px; padding: 4px 14px; }"
                           "QPushButton:disabled { background: %2; color: %3; }")
                       .arg(Theme::accent().name(), Theme::surfaceSecondary().name(), Theme::textTertiary().name(),
                            Theme::textOnAccent().name()));
  return b;
}

struct SheetFrame {
  QVBoxLayout* layout;
};

SheetFrame sheetFrame(QDialog* sheet, const char* title) {
  sheet->setModal(true);
  sheet->setFixedWidth(400);
  paintBackground(sheet);
  sheet->setWindowTitle(title);
  auto* layout = new QVBoxLayout(sheet);
  layout->setSpacing(16);
  layout->setContentsMargins(16, 16, 16, 16);
  auto* heading = makeLabel(title, Theme::titleFont(), Theme::textPrimary(), sheet);
  layout->addWidget(heading, 0, Qt::AlignHCenter);
  return {layout};
}

}  // namespace

// --- PromptEditorSheet -------------------------------------------------------------------

PromptEditorSheet::PromptEditorSheet(ContextualPrompt prompt, std::function<void(const ContextualPrompt&)> onSave,
                                     QWidget* parent)
    : QDialog(parent), prompt_(std::move(prompt)), onSave_(std::move(onSave)) {
  setObjectName("promptEditorSheet");
  auto frame = sheetFrame(this, "Edit Prompt");
  name_ = new QLineEdit(qs(prompt_.name), this);
  name_->setObjectName("name");
  name_->setPlaceholderText("App Name");
  setFieldTextColors(name_);
  auto* group = fieldGroup("Name", name_, frame.layout, this);
  auto* key = makeLabel("Key: " + prompt_.key, Theme::smallFont(), Theme::textTertiary(), this);
  key->setObjectName("keyLine");
  group->addWidget(key);
  text_ = promptEditor(100, this);
  text_->setObjectName("prompt");
  text_->setPlainText(qs(prompt_.prompt));
  fieldGroup("Prompt", text_, frame.layout, this);
  auto* buttons = new QHBoxLayout;
  cancel_ = new QPushButton("Cancel", this);
  save_ = prominent("Save", this);
  buttons->addWidget(cancel_);
  buttons->addStretch(1);
  buttons->addWidget(save_);
  frame.layout->addLayout(buttons);
  connect(name_, &QLineEdit::textChanged, this, [this] { updateEnabled(); });
  connect(text_, &QPlainTextEdit::textChanged, this, [this] { updateEnabled(); });
  connect(cancel_, &QPushButton::clicked, this, [this] { reject(); });
  connect(save_, &QPushButton::clicked, this, [this] {
    ContextualPrompt edited{prompt_.key, name_->text().toStdString(), text_->toPlainText().toStdString(), prompt_.isEnabled};
    if (onSave_) onSave_(edited);
    accept();
  });
  updateEnabled();
}

void PromptEditorSheet::updateEnabled() {
  save_->setEnabled(!name_->text().isEmpty() && !text_->toPlainText().isEmpty());
}

// --- AddPromptSheet --------------------------------------------------------------------------

AddPromptSheet::AddPromptSheet(std::function<void(const ContextualPrompt&)> onSave, QWidget* parent)
    : QDialog(parent), onSave_(std::move(onSave)) {
  setObjectName("addPromptSheet");
  auto frame = sheetFrame(this, "Add Prompt");
  key_ = new QLineEdit(this);
  key_->setObjectName("key");
  key_->setPlaceholderText("e.g., org.gnome.TextEditor or notion.so");
  setFieldTextColors(key_);
  fieldGroup("Key (Application or Domain)", key_, frame.layout, this);
  name_ = new QLineEdit(this);
  name_->setObjectName("name");
  name_->setPlaceholderText("e.g., Notes or Notion");
  setFieldTextColors(name_);
  fieldGroup("Display Name", name_, frame.layout, this);
  text_ = promptEditor(100, this);
  text_->setObjectName("prompt");
  fieldGroup("Prompt", text_, frame.layout, this);
  auto* buttons = new QHBoxLayout;
  cancel_ = new QPushButton("Cancel", this);
  add_ = prominent("Add", this);
  buttons->addWidget(cancel_);
  buttons->addStretch(1);
  buttons->addWidget(add_);
  frame.layout->addLayout(buttons);
  connect(key_, &QLineEdit::textChanged, this, [this] { updateEnabled(); });
  connect(name_, &QLineEdit::textChanged, this, [this] { updateEnabled(); });
  connect(text_, &QPlainTextEdit::textChanged, this, [this] { updateEnabled(); });
  connect(cancel_, &QPushButton::clicked, this, [this] { reject(); });
  connect(add_, &QPushButton::clicked, this, [this] {
    ContextualPrompt added{key_->text().toStdString(), name_->text().toStdString(), text_->toPlainText().toStdString(), true};
    if (onSave_) onSave_(added);
    accept();
  });
  updateEnabled();
}

void AddPromptSheet::updateEnabled() {
  add_->setEnabled(!key_->text().isEmpty() && !name_->text().isEmpty() && !text_->toPlainText().isEmpty());
}

// --- ContextualPromptsEditorView ----------------------------------------------------------

ContextualPromptsEditorView::ContextualPromptsEditorView(ContextualPromptStore& store, MainExecutor& main,
                                                         QWidget* parent)
    : QDialog(parent), store_(store) {
  setObjectName("contextualPromptsEditor");
  setWindowTitle("Contextual Prompts");
  setModal(true);
  setFixedSize(500, 500);
  paintBackground(this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  auto* titleBar = new QHBoxLayout;
  titleBar->setContentsMargins(16, 16, 16, 16);
  titleBar->addWidget(makeLabel("Contextual Prompts", Theme::titleFont(), Theme::textPrimary(), this));
  titleBar->addStretch(1);
  auto* close = close_ = new SettingsSymbolButton("xmark.circle.fill", 20, Theme::textTertiary(), this, "Close");
  close->setObjectName("close");
  connect(close, &QAbstractButton::clicked, this, [this] { accept(); });
  titleBar->addWidget(close);
  layout->addLayout(titleBar);
  layout->addWidget(rowDivider(this, 0));

  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // The list itself is no stop for Tab: it scrolls to the row control that has the focus.
  scroll->setFocusPolicy(Qt::NoFocus);
  auto* content = new QWidget(scroll);
  paintBackground(content);
  list_ = new QVBoxLayout(content);
  list_->setContentsMargins(16, 16, 16, 16);
  list_->setSpacing(8);
  scroll->setWidget(content);
  layout->addWidget(scroll, 1);
  undoBar_ = new UndoBar(main, kPromptUndoWindow, this);
  auto* undoHolder = new QHBoxLayout;
  undoHolder->setContentsMargins(16, 0, 16, 12);
  undoHolder->addWidget(undoBar_);
  layout->addLayout(undoHolder);
  layout->addWidget(rowDivider(this, 0));

  auto* footer = new QHBoxLayout;
  footer->setContentsMargins(16, 16, 16, 16);
  // The secondary button of the settings (a download row's Cancel).
  auto* reset = reset_ = new SettingsPillButton("Reset to Defaults", Theme::captionFont(), Theme::textSecondary(),
                                                Theme::surfaceSecondary(), 12, 4, 12, this);
  reset->setObjectName("resetToDefaults");
  connect(reset, &QAbstractButton::clicked, this, [this] { resetToDefaults(); });
  footer->addWidget(reset);
  footer->addStretch(1);
  auto* add = add_ = prominent("Add Prompt", this);
  add->setObjectName("addPrompt");
  add->setDefault(false);
  add->setFont(Theme::captionFont().font());
  add->setIcon([] {
    const double scale = qApp ? qApp->devicePixelRatio() : 1.0;
    // Room on the right of the plus: the style sets the text against the icon.
    QPixmap plus(QSize(16, 12) * scale);
    plus.setDevicePixelRatio(scale);
    plus.fill(Qt::transparent);
    QPainter painter(&plus);
    paintSettingsSymbol(painter, "plus", QRectF(0, 0, 12, 12), Theme::textOnAccent());
    return QIcon(plus);
  }());
  add->setIconSize(QSize(16, 12));
  connect(add, &QPushButton::clicked, this, [this] { addPrompt(); });
  footer->addWidget(add);
  layout->addLayout(footer);

  subscriptions_ += store_.contextualPrompts.published().subscribe([this](const auto&) { render(); });
  render();
}

void ContextualPromptsEditorView::render() {
  // A switch flipped from the keyboard rebuilds the list under the focus: it
  // comes back to the same control of the same row (or of the row now in its
  // place, after a delete).
  std::optional<std::pair<std::string, QString>> focusPlace;
  std::optional<size_t> focusRow;
  const std::vector<std::string> keysBefore = rowKeys();
  if (QWidget* focus = QApplication::focusWidget(); focus && list_->parentWidget()->isAncestorOf(focus)) {
    for (QWidget* w = focus; w && w != list_->parentWidget(); w = w->parentWidget()) {
      if (!w->property("promptKey").isValid()) continue;
      const std::string key = w->property("promptKey").toString().toStdString();
      focusPlace.emplace(key, focus->objectName());
      const auto at = std::find(keysBefore.begin(), keysBefore.end(), key);
      if (at != keysBefore.end()) focusRow = static_cast<size_t>(at - keysBefore.begin());
    }
  }
  clearLayout(list_);
  // Tab goes down the page: the close button, each row's controls, the footer.
  QWidget* previous = close_;
  auto inTabOrder = [&previous](QWidget* next) {
    QWidget::setTabOrder(previous, next);
    previous = next;
  };
  for (const ContextualPrompt& prompt : store_.sortedPrompts()) {
    // Made inside the list, so its controls join the sheet's Tab order in place.
    auto* row = new SettingsCard(list_->parentWidget(), 12, Theme::surface(), false, 12);
    row->setObjectName(qs("prompt." + prompt.key));
    row->setProperty("promptKey", qs(prompt.key));
    auto* line = new QHBoxLayout;
    line->setSpacing(12);
    auto* toggle = new SwitchControl(row, true);
    toggle->setObjectName("enabled");
    toggle->show(prompt.isEnabled);
    toggle->setAccessibleName(qs(prompt.name));
    const std::string key = prompt.key;
    // The stored flag is flipped whatever the switch hands over.
    connect(toggle, &QAbstractButton::toggled, this, [this, key](bool) { store_.togglePrompt(key); });
    line->addWidget(toggle);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* name = makeLabel(prompt.name, Theme::captionFont(), prompt.isEnabled ? Theme::textPrimary() : Theme::textTertiary(), row);
    name->setObjectName("name");
    texts->addWidget(name);
    auto* keyLabel = makeLabel(prompt.key, Theme::smallFont(), Theme::textTertiary(), row);
    keyLabel->setObjectName("key");
    texts->addWidget(keyLabel);
    auto* text = makeLabel(prompt.prompt, Theme::smallFont(), Theme::textSecondary(), row);
    text->setObjectName("prompt");
    text->setWordWrap(true);
    text->setMaximumHeight(QFontMetrics(text->font()).lineSpacing() * 2 + 1);  // two lines
    texts->addWidget(text);
    line->addLayout(texts, 1);
    // Every row has the same buttons: their names say whose prompt they act on.
    auto* edit = new SettingsSymbolButton("pencil", 12, Theme::accent(), row, "Edit " + prompt.name);
    edit->setObjectName("edit");
    connect(edit, &QAbstractButton::clicked, this, [this, prompt] { editPrompt(prompt); });
    line->addWidget(edit);
    auto* remove = new SettingsSymbolButton("trash", 12, Theme::textTertiary(), row, "Delete " + prompt.name);
    remove->setObjectName("delete");
    connect(remove, &QAbstractButton::clicked, this, [this, prompt] { deletePrompt(prompt); });
    line->addWidget(remove);
    inTabOrder(toggle);
    inTabOrder(edit);
    inTabOrder(remove);
    row->content()->addLayout(line);
    list_->addWidget(row);
  }
  list_->addStretch(1);
  inTabOrder(reset_);
  inTabOrder(add_);
  if (focusPlace) {
    const std::vector<std::string> keys = rowKeys();
    QWidget* target = row(focusPlace->first);
    if (!target && focusRow && !keys.empty()) target = row(keys[std::min(*focusRow, keys.size() - 1)]);
    QWidget* control = target ? target->findChild<QWidget*>(focusPlace->second) : nullptr;
    if (control) control->setFocus(Qt::OtherFocusReason);
    else add_->setFocus(Qt::OtherFocusReason);
  }
}

std::vector<std::string> ContextualPromptsEditorView::rowKeys() const {
  std::vector<std::string> keys;
  for (int i = 0; i < list_->count(); ++i) {
    QWidget* w = list_->itemAt(i)->widget();
    if (w && w->property("promptKey").isValid()) keys.push_back(w->property("promptKey").toString().toStdString());
  }
  return keys;
}

QWidget* ContextualPromptsEditorView::row(const std::string& key) const {
  for (int i = 0; i < list_->count(); ++i) {
    QWidget* w = list_->itemAt(i)->widget();
    if (w && w->property("promptKey").toString().toStdString() == key) return w;
  }
  return nullptr;
}

void ContextualPromptsEditorView::focusRow(const std::string& key, const char* control, size_t place) {
  const std::vector<std::string> keys = rowKeys();
  QWidget* target = row(key);
  if (!target && !keys.empty()) target = row(keys[std::min(place, keys.size() - 1)]);
  QWidget* w = target ? target->findChild<QWidget*>(control) : nullptr;
  (w ? w : static_cast<QWidget*>(add_))->setFocus(Qt::OtherFocusReason);
}

void ContextualPromptsEditorView::savePrompt(const ContextualPrompt& prompt) {
  // Bringing a deleted prompt back now could undo this change under its key.
  undoBar_->drop();
  auto map = store_.contextualPrompts.get();
  map[prompt.key] = prompt;
  store_.contextualPrompts = std::move(map);
}

void ContextualPromptsEditorView::deletePrompt(const ContextualPrompt& prompt) {
  auto map = store_.contextualPrompts.get();
  const auto it = map.find(prompt.key);
  const std::optional<ContextualPrompt> removed =
      it == map.end() ? std::nullopt : std::optional<ContextualPrompt>(it->second);
  const std::vector<std::string> keys = rowKeys();
  const size_t place = static_cast<size_t>(std::find(keys.begin(), keys.end(), prompt.key) - keys.begin());
  if (it != map.end()) map.erase(it);
  store_.contextualPrompts = std::move(map);
  if (!removed) return;
  // The store holds the deletion at once; Undo puts the prompt back as it was.
  undoBar_->offer(kPromptDeletedText, [] {}, [this, prompt = *removed](bool undoHadFocus) {
    auto back = store_.contextualPrompts.get();
    back[prompt.key] = prompt;
    store_.contextualPrompts = std::move(back);
    if (undoHadFocus) focusRow(prompt.key, "delete");
  });
  undoBar_->onFocusLeaves = [this, key = removed->key, place] { focusRow(key, "enabled", place); };
  if (isVisible()) undoBar_->undoButton()->setFocus(Qt::OtherFocusReason);
}

void ContextualPromptsEditorView::undoDelete() { undoBar_->undo(); }

void ContextualPromptsEditorView::resetToDefaults() {
  undoBar_->drop();
  store_.globalPrompt = ContextualPromptStore::defaultGlobalPrompt();
  store_.contextualPrompts = ContextualPromptStore::defaultPrompts();
}

void ContextualPromptsEditorView::hideEvent(QHideEvent* event) {
  // Closed, the editor offers nothing: the deletion stands.
  undoBar_->commit();
  QDialog::hideEvent(event);
}

void ContextualPromptsEditorView::editPrompt(const ContextualPrompt& prompt) {
  if (editSheet_) editSheet_->deleteLater();
  editSheet_ = new PromptEditorSheet(prompt, [this](const ContextualPrompt& p) { savePrompt(p); }, this);
  editSheet_->setAttribute(Qt::WA_DeleteOnClose);
  editSheet_->open();
}

void ContextualPromptsEditorView::addPrompt() {
  if (addSheet_) addSheet_->deleteLater();
  addSheet_ = new AddPromptSheet(
      [this](const ContextualPrompt& p) {
        savePrompt(p);
        // Where the user goes on: the new prompt's row, which the editor's
        // window hands the focus to when the sheet has closed.
        focusRow(p.key, "enabled");
      },
      this);
  addSheet_->setAttribute(Qt::WA_DeleteOnClose);
  addSheet_->open();
}

}  // namespace voxlet
