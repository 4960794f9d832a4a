#pragma once
// The contextual prompts editor (a 500 × 500 sheet over the settings page):
// every stored per-application or per-website prompt in name order with its
// switch, edit and delete buttons, "Reset to Defaults" and "Add Prompt". Each
// change goes to the prompt store at once, which rewrites the prompts file;
// closing saves and discards nothing. Names, keys and texts are plain text.
//
// PromptEditorSheet and AddPromptSheet (400 wide) collect one prompt's texts
// and hand the result to their save callback, then close; Cancel only closes.
//
// GUI thread only; borrows the store, which outlives the sheets.

#include <QDialog>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <functional>

#include "core/contextual_prompt_store.h"
#include "platform/observable.h"

class QAbstractButton;
class QVBoxLayout;

namespace voxlet {

using ContextualPrompt = ContextualPromptStore::ContextualPrompt;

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
  explicit ContextualPromptsEditorView(ContextualPromptStore& store, QWidget* parent = nullptr);

  void savePrompt(const ContextualPrompt& prompt);
  void deletePrompt(const ContextualPrompt& prompt);
  void resetToDefaults();
  void editPrompt(const ContextualPrompt& prompt);  // opens the edit sheet
  void addPrompt();                                 // opens the add sheet

  // The keys of the listed rows, top to bottom.
  std::vector<std::string> rowKeys() const;
  QWidget* row(const std::string& key) const;
  PromptEditorSheet* editSheet() const { return editSheet_; }
  AddPromptSheet* addSheet() const { return addSheet_; }

 private:
  void render();

  ContextualPromptStore& store_;
  QAbstractButton* close_;
  QPushButton* reset_;
  QPushButton* add_;
  QVBoxLayout* list_;
  QPointer<PromptEditorSheet> editSheet_;
  QPointer<AddPromptSheet> addSheet_;
  SubscriptionBag subscriptions_;
};

}  // namespace voxlet
