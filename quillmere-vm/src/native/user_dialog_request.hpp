#pragma once
// The modal dialogs a script asks the host to show (the six UserB0 dialog calls), as the host layer
// receives them, and the answers it hands back. Texts are UTF-8 (already decoded from the game's
// encoding); the host layer fits answer texts to the limits before it hands them back.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quillmere::vm {

struct DialogTextField {
  std::string label;
  std::string initial;
  std::uint64_t max_bytes = 255;  // 1..255
  bool numeric = false;           // signed-decimal input only
  friend bool operator==(const DialogTextField&, const DialogTextField&) = default;
};

namespace dialog_request {
// One text field (UserB0_84).
struct Input {
  std::string title;
  std::string initial;
  std::uint64_t max_bytes = 255;  // 1..255
  bool numeric = false;
  friend bool operator==(const Input&, const Input&) = default;
};
// Two labelled text fields (UserB0_85, UserB0_87).
struct MultiField {
  std::string title;
  DialogTextField first;
  DialogTextField second;
  friend bool operator==(const MultiField&, const MultiField&) = default;
};
// Short segments joined by "-" (UserB0_86).
struct Segmented {
  std::string title;
  std::string prompt;
  std::uint64_t segments = 4;
  std::uint64_t max_bytes = 32;  // per segment, 1..32
  bool numeric = false;
  friend bool operator==(const Segmented&, const Segmented&) = default;
};
// One row of a list (UserB0_8C).
struct Select {
  std::string title;
  std::string prompt;
  std::vector<std::string> options;
  friend bool operator==(const Select&, const Select&) = default;
};
// Four short texts with a month and a day index (UserB0_8F); the indexes are passed on unchecked.
struct Date {
  std::vector<std::string> fields;  // four
  std::uint32_t month = 0;
  std::uint32_t day = 0;
  friend bool operator==(const Date&, const Date&) = default;
};
}  // namespace dialog_request

using UserDialogRequest = std::variant<dialog_request::Input, dialog_request::MultiField, dialog_request::Segmented,
                                       dialog_request::Select, dialog_request::Date>;

namespace dialog_answer {
struct Input {
  std::string text;
  friend bool operator==(const Input&, const Input&) = default;
};
struct MultiField {
  std::string first;
  std::string second;
  friend bool operator==(const MultiField&, const MultiField&) = default;
};
struct Segmented {
  std::string text;  // the segments joined with "-"
  friend bool operator==(const Segmented&, const Segmented&) = default;
};
struct Select {
  std::string text;  // the chosen option, unchanged
  friend bool operator==(const Select&, const Select&) = default;
};
struct Date {
  std::vector<std::string> texts;  // four
  std::uint32_t month = 0;         // 0..11
  std::uint32_t day = 0;           // 0..(days in the month - 1)
  friend bool operator==(const Date&, const Date&) = default;
};
}  // namespace dialog_answer

using UserDialogAnswerKind = std::variant<dialog_answer::Input, dialog_answer::MultiField, dialog_answer::Segmented,
                                          dialog_answer::Select, dialog_answer::Date>;
// No value: the dialog was cancelled (not accepted).
using UserDialogAnswer = std::optional<UserDialogAnswerKind>;

}  // namespace quillmere::vm
