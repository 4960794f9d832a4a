#pragma once
// The contextual prompts editor (a 500 × 500 sheet over the settings page):
// every stored per-application or per-website prompt in name order with its
// switch, edit and delete buttons, "Reset to Defaults" and "Add Prompt". Each
// change goes to the prompt store at once, which rewrites the prompts file;
// closing saves and discards nothing. Names, keys and texts are plain text.
// A deleted prompt can come back for a few seconds: a bar under the list
// offers Undo (also Ctrl+Z), which has the focus after a delete, so a second
// press of the key that deleted does not delete the next row too. Adding or
// editing a prompt, Reset to Defaults or closing ends that offer.
//
// PromptEditorSheet and AddPromptSheet (400 wide) collect one prompt's texts
// and hand the result to their save callback, then close; Cancel only closes.
//
// GUI thread only; borrows the store and the main executor (whose clock times
// the undo), which outlive the sheets.

#include <QDialog>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <functional>

#include "core/contextual_prompt_store.h"
#include "platform/async/executor.h"
#include "platform/observable.h"

class QAbstractButton;
class QVBoxLayout;

namespace voxlet {

class UndoBar;

using ContextualPrompt = ContextualPromptStore::ContextualPrompt;

inline constexpr const char* kPromptDeletedText = "Prompt deleted";
inline constexpr Duration kPromptUndoWindow = std::chrono::seconds(6);

class PromptEditorSheet final : public QDialog {
 public:
  PromptEditorSheet(ContextualPrompt prompt, std::function<void(const ContextualPrompt&)> onSave,
                    QWidget* parent = nullptr);
  QLineEdit* nameField() const { return name_; }
  QPlainTextEdit* promptField() const { return text_; }
  QPushButton* saveButton() const { return save_; }
  QPushButton* cancelButton() const { return cancel_; }

 private:
  void updateEnabled();
  ContextualPrompt prompt_;
  std::function<void(const ContextualPrompt&)> onSave_;
  QLineEdit* name_;
  QPlainTextEdit* text_;
  QPushButton* save_;
  QPushButton* cancel_;
};

class AddPromptSheet final : public QDialog {
 public:
  explicit AddPromptSheet(std::function<void(const ContextualPrompt&)> onSave, QWidget* parent = nullptr);
  QLineEdit* keyField() const { return key_; }
  QLineEdit* nameField() const { return name_; }
  QPlainTextEdit* promptField() const { return text_; }
  QPushButton* addButton() const { return add_; }
  QPushButton* cancelButton() const { return cancel_; }

 private:
  void updateEnabled();
  std::function<void(const ContextualPrompt&)> onSave_;
  QLineEdit* key_;
  QLineEdit* name_;
  QPlainTextEdit* text_;
  QPushButton* add_;
  QPushButton* cancel_;
};

class ContextualPromptsEditorView final : public QDialog {
 public:
  ContextualPromptsEditorView(ContextualPromptStore& store, MainExecutor& main, QWidget* parent = nullptr);

  void savePrompt(const ContextualPrompt& prompt);
  // Removes the prompt from the store and offers to bring it back.
  void deletePrompt(const ContextualPrompt& prompt);
  void undoDelete();
  void resetToDefaults();
  void editPrompt(const ContextualPrompt& prompt);  // opens the edit sheet
  void addPrompt();                                 // opens the add sheet

  // The keys of the listed rows, top to bottom.
  std::vector<std::string> rowKeys() const;
  QWidget* row(const std::string& key) const;
  PromptEditorSheet* editSheet() const { return editSheet_; }
  AddPromptSheet* addSheet() const { return addSheet_; }
  UndoBar* undoBar() const { return undoBar_; }

 protected:
  void hideEvent(QHideEvent* event) override;

 private:
  void render();
  // Gives the focus to the control named `control` of the row of `key`, or of
  // the row now at `place` when that key is gone; to Add Prompt when none.
  void focusRow(const std::string& key, const char* control, size_t place = 0);

  ContextualPromptStore& store_;
  QAbstractButton* close_;
  QAbstractButton* reset_;
  QPushButton* add_;
  QVBoxLayout* list_;
  UndoBar* undoBar_;
  QPointer<PromptEditorSheet> editSheet_;
  QPointer<AddPromptSheet> addSheet_;
  SubscriptionBag subscriptions_;
};

}  // namespace voxlet
