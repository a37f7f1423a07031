/*
 * Checks how host dialogs travel as JSON: a request is offered, written out as a document for the
 * host, and completed by an answer that is parsed, fitted to the request's limits and passed to
 * the runtime. The tests share one pattern, in which a fixture joins a real request store to a
 * recording runtime and assertions look at both sides. Much of the checking is about what remains
 * pending after a failure, since a dialog can be answered again after a recoverable error while a
 * text entry gives up its slot.
 */
#include "quillmere-app/host/src/dialog_protocol.hpp"

#include <gtest/gtest.h>

#include "quillmere-app/host/src/host_json.hpp"
#include "quillmere-app/host/src/host_request_intake.hpp"
#include "quillmere-app/host/tests/host_fakes.hpp"

namespace quillmere::app {
namespace {

namespace request = vm::dialog_request;
namespace answer = vm::dialog_answer;
using testing::RecordingRuntimeSeam;

struct Fixture {
  RuntimeState state;
  RecordingRuntimeSeam runtime;
  // Refers into `state`, which is declared first and so is already constructed when this reference
  // is bound.
  HostRequestStore& store = state.host_requests;

  std::uint64_t offer(vm::UserDialogRequest dialog) {
    const auto offered = host_accept_vm_request(state, runtime, std::move(dialog));
    // EXPECT is used because the ASSERT macros return without a value and cannot be used in a
    // function that returns an id.
    EXPECT_EQ(offered.kind, vm::HostRequestOffer::Kind::Accepted);
    return offered.id;
  }
  CompletionResult answer(std::uint64_t id, std::string_view json) {
    return complete_dialog_request(store, runtime, id, json);
  }
};

// The comparison is on exact text, so a change in key order or spacing fails even when the JSON
// means the same. An Input is written as a one-field "input" document with an empty label, and
// MultiField uses the same type with two fields.
TEST(DialogRequestDocument, EachShapeIsWrittenCompactInItsOrder) {
  const std::pair<vm::UserDialogRequest, std::string_view> cases[] = {
      {request::Input{"T", "init", 12, true},
       R"({"type":"input","title":"T","fields":[{"label":"","initial":"init","max_bytes":12,"numeric":true}]})"},
      {request::Input{"T", "", 255, false},
       R"({"type":"input","title":"T","fields":[{"label":"","initial":"","max_bytes":255,"numeric":false}]})"},
      {request::MultiField{"T", {"A", "a", 5, false}, {"B", "b", 255, true}},
       R"({"type":"input","title":"T","fields":[{"label":"A","initial":"a","max_bytes":5,"numeric":false},)"
       R"({"label":"B","initial":"b","max_bytes":255,"numeric":true}]})"},
      {request::Segmented{"T", "P", 4, 8, false},
       R"({"type":"segmented","title":"T","prompt":"P","segments":4,"max_bytes":8,"numeric":false})"},
      {request::Select{"T", "P", {"a\"b", "\xE3\x81\x82"}},
       R"({"type":"select","title":"T","prompt":"P","options":["a\"b","あ"]})"},
      {request::Date{{"1", "2", "", "4"}, 3, 9}, R"({"type":"date","fields":["1","2","","4"],"month":3,"day":9})"},
  };
  for (const auto& [dialog, expected] : cases) EXPECT_EQ(dialog_request_document(dialog), expected);
  // A text entry shares the "input" type but has no title and no numeric flag, so a reader of the
  // document cannot count on either key.
  EXPECT_EQ(text_entry_request_document("ab", 8), R"({"type":"input","fields":[{"label":"","initial":"ab","max_bytes":8}]})");
}

TEST(DialogRequestPayload, ServesPendingRequestsAndNothingElse) {
  Fixture f;
  const std::uint64_t id = f.offer(request::Segmented{"T", "P", 4, 8, false});
  const auto first = dialog_request_payload(f.store, id);
  ASSERT_TRUE(first);
  // Fetching the payload does not consume it: a second fetch gives the same document while the
  // request is pending.
  EXPECT_EQ(dialog_request_payload(f.store, id), first);
  EXPECT_EQ(dialog_request_payload(f.store, id + 1000), std::nullopt);
  const std::uint64_t entry = issue_text_entry_request(f.store, "abc", 8);
  EXPECT_EQ(f.store.events.back(), (HostEvent{"input", entry, kHostEventDialog, 1}));
  EXPECT_EQ(dialog_request_payload(f.store, entry), text_entry_request_document("abc", 8));
}

// Each answer here completes its dialog, even when its content has to be trimmed or is treated as
// a refusal. In numeric fields a minus survives only as the first character typed: "-12a3" gives
// "-123", while "1-2" gives "12" and "x-5" gives "5". Two kanji fit a limit of 4 although they
// take six UTF-8 bytes, so the limit counts two per kanji.
TEST(DialogAnswer, AcceptedAnswersAreFittedToTheShape) {
  struct Case {
    vm::UserDialogRequest dialog;
    std::string_view json;
    vm::UserDialogAnswer expected;
  };
  // Segments lose their own hyphens before being joined with hyphens: "ab-c", "12345" and "x" with
  // a limit of 4 give "abc-1234-x-", the missing fourth segment staying empty. Month and day count
  // from 0 and are clamped: month 1 with day 40 gives 28, the 29th of February, and month 40 with
  // day 31 gives 11 and 30, the 31st of December. Anything but a JSON true in `accepted`, or a
  // document that is not an object, counts as a refusal, and the bad index beside it is not
  // examined.
  const Case cases[] = {
      {request::Input{"T", "", 12, true}, R"({"accepted":true,"texts":["-12a3"]})", answer::Input{"-123"}},
      {request::Input{"T", "", 12, true}, R"({"accepted":true,"texts":["1-2"]})", answer::Input{"12"}},
      {request::Input{"T", "", 4, false}, R"({"accepted":true,"texts":["漢字文"]})", answer::Input{"漢字"}},
      {request::Input{"T", "", 4, false}, R"({"accepted":true,"texts":[7]})", answer::Input{""}},
      {request::MultiField{"T", {"A", "", 3, false}, {"B", "", 4, true}}, R"({"accepted":true,"texts":["abcd","x-5"]})",
       answer::MultiField{"abc", "5"}},
      {request::Segmented{"T", "P", 4, 4, false}, R"({"accepted":true,"texts":["ab-c","12345","x"]})",
       answer::Segmented{"abc-1234-x-"}},
      {request::Select{"T", "P", {"a", "b", "c"}}, R"({"accepted":true,"index":2})", answer::Select{"c"}},
      {request::Date{{"", "", "", ""}, 0, 0}, R"({"accepted":true,"texts":["0123456789AB","b"],"month":1,"day":40})",
       answer::Date{{"0123456789", "b", "", ""}, 1, 28}},
      {request::Date{{"", "", "", ""}, 0, 0}, R"({"accepted":true,"month":-5,"day":-1})", answer::Date{{"", "", "", ""}, 0, 0}},
      {request::Date{{"", "", "", ""}, 0, 0}, R"({"accepted":true,"month":40,"day":31})", answer::Date{{"", "", "", ""}, 11, 30}},
      {request::Select{"T", "P", {"a"}}, R"({"accepted":"yes","index":9})", std::nullopt},
      {request::Input{"T", "", 4, false}, R"({"accepted":false,"texts":["x"]})", std::nullopt},
      {request::Input{"T", "", 4, false}, R"([true])", std::nullopt},
  };
  for (const Case& c : cases) {
    // A new fixture for each case keeps the counters below at exactly one completion.
    Fixture f;
    const std::uint64_t id = f.offer(c.dialog);
    ASSERT_TRUE(f.answer(id, c.json)) << c.json;
    ASSERT_EQ(f.runtime.dialog_answers.size(), 1u);
    EXPECT_EQ(f.runtime.dialog_answers[0].first, id);
    EXPECT_TRUE(f.runtime.dialog_answers[0].second == c.expected) << c.json;
    EXPECT_TRUE(f.store.pending.empty());
    EXPECT_TRUE(f.store.dialogs.empty());
    // The clock, input and audio follow-ups run once for each completed dialog, including the
    // refused ones whose answer is nullopt.
    EXPECT_EQ(f.runtime.clock_forgotten, 1);
    EXPECT_EQ(f.runtime.input_resets, 1);
    EXPECT_EQ(f.runtime.audio_checks, 1);
  }
}

// An accepted answer whose numbers are missing or unusable is an error, unlike one with odd texts,
// which is fitted. The dialog must survive the error so that the host can send a corrected answer
// under the same id.
TEST(DialogAnswer, ABadAnswerIsRecoverableAndLeavesTheDialogPending) {
  Fixture f;
  const std::uint64_t select = f.offer(request::Select{"T", "P", {"a", "b", "c"}});
  const std::uint64_t date = f.offer(request::Date{{"", "", "", ""}, 0, 0});
  // Index 3 is one past the last of three options, and 2147483648 is one past the largest 32-bit
  // signed value, so it is reported as lacking an integer, not as a wrong option. The entries pair
  // by position with `texts` below.
  const std::pair<std::uint64_t, std::string_view> bad[] = {
      {select, R"({"accepted":true,"index":3})"},
      {select, R"({"accepted":true,"index":1.5})"},
      {select, R"({"accepted":true,"index":2147483648})"},
      {date, R"({"accepted":true,"month":1})"},
      {date, R"({"accepted":true,"day":1})"},
      {date, "{not json"},
  };
  const std::string_view texts[] = {
      "dialog response index 3 is not an option", "dialog response lacks integer `index`",
      "dialog response lacks integer `index`",    "dialog response lacks integer `day`",
      "dialog response lacks integer `month`",    "dialog response is not JSON: ",
  };
  for (std::size_t i = 0; i < std::size(bad); ++i) {
    const auto result = f.answer(bad[i].first, bad[i].second);
    ASSERT_FALSE(result) << bad[i].second;
    EXPECT_TRUE(result.error().recoverable);
    // Only the start is compared because the last message goes on with the parser's own wording.
    EXPECT_TRUE(result.error().text.starts_with(texts[i])) << result.error().text;
  }
  EXPECT_TRUE(f.runtime.dialog_answers.empty());
  EXPECT_EQ(f.store.pending.size(), 2u);
  // The dialog that has just refused three answers still accepts a good one.
  ASSERT_TRUE(f.answer(select, R"({"accepted":true,"index":2})"));
  EXPECT_FALSE(f.store.pending.contains(select));
}

TEST(DialogAnswer, TooDeepOrTooLargeAnswersAreRefusedAndTheDialogStaysPending) {
  Fixture f;
  const std::uint64_t id = f.offer(request::Input{"T", "", 4, false});
  // The outer object is itself one level, so levels - 1 arrays are added inside it.
  const auto nested = [](std::size_t levels) {
    return R"({"accepted":true,"texts":["x"],"extra":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  std::string padded = R"({"accepted":true,"texts":["x"],"pad":")";
  padded += std::string(kMaxHostAnswerBytes, 'p') + "\"}";
  // The expected numbers follow from the texts. The part before the arrays is 39 bytes, and the
  // 65th level is the 64th bracket, at offset 39 + 63 = 102. The padded document is 38 bytes of
  // prefix, 1048576 of padding and 2 to close, 1048616 in all.
  const std::pair<std::string, std::string_view> refused[] = {
      {nested(65), "dialog response is not JSON: nesting deeper than 64 levels at byte offset 102"},
      {padded, "dialog response is not JSON: document of 1048616 bytes is larger than 1048576 bytes"},
  };
  for (const auto& [json, text] : refused) {
    EXPECT_EQ(f.answer(id, json).error(), (HostRequestFailure{std::string(text), true}));
    EXPECT_TRUE(f.store.dialogs.contains(id));
  }
  // Exactly 64 levels is still accepted, which fixes the limit as inclusive, and the unknown
  // "extra" member does no harm.
  ASSERT_TRUE(f.answer(id, nested(64)));
  EXPECT_FALSE(f.store.dialogs.contains(id));
}

TEST(DialogAnswer, AnEmptyAnswerTextGoesToTheRequestsThatReadOne) {
  Fixture f;
  const std::uint64_t dialog = f.offer(request::Input{"T", "", 4, false});
  const std::uint64_t entry = issue_text_entry_request(f.store, "old", 8);
  const std::uint64_t note = issue_host_message_request(f.store, "note", 1);

  // A dialog takes the empty text as its JSON, so it fails to parse; the numeric status 1 is not
  // used in its place.
  const auto for_dialog = complete_request_with_answer(f.store, f.runtime, dialog, 1, "");
  ASSERT_FALSE(for_dialog);
  EXPECT_TRUE(for_dialog.error().text.starts_with("dialog response is not JSON: ")) << for_dialog.error().text;
  EXPECT_TRUE(f.store.dialogs.contains(dialog));

  // The text-entry request is answered by any answer text: its slot empties, whatever the text held.
  const auto for_entry = complete_request_with_answer(f.store, f.runtime, entry, 1, "");
  ASSERT_FALSE(for_entry);
  EXPECT_TRUE(for_entry.error().recoverable);
  EXPECT_FALSE(f.store.text_entry);

  // A plain request takes only a number: an empty text falls back to it.
  ASSERT_TRUE(complete_request_with_answer(f.store, f.runtime, note, 6, ""));
  EXPECT_EQ(f.runtime.completions.back().values, std::vector<std::int32_t>{6});
  // The first completion removed the note, so answering the same id again finds nothing.
  EXPECT_EQ(complete_request_with_answer(f.store, f.runtime, note, 6, "").error().text, "unknown/stale request");

  ASSERT_TRUE(complete_request_with_answer(f.store, f.runtime, dialog, 0, R"({"accepted":false})"));
  EXPECT_TRUE(f.store.pending.empty());
}

TEST(DialogAnswer, UnknownIdsAndNumericAnswersToDialogsAreRecoverable) {
  Fixture f;
  const std::uint64_t id = f.offer(request::Input{"T", "", 4, false});
  EXPECT_EQ(f.answer(id + 1000, "{}").error(), (HostRequestFailure{"unknown/stale request", true}));
  EXPECT_EQ(complete_numeric_request(f.store, f.runtime, id, 1).error(),
            (HostRequestFailure{"dialog request needs a JSON response", true}));
  // The two failures differ in text: a known dialog asks for JSON, while an id the store does not
  // hold is stale. Neither disturbs the pending dialog.
  EXPECT_EQ(complete_numeric_request(f.store, f.runtime, id + 1000, 1).error(),
            (HostRequestFailure{"unknown/stale request", true}));
  EXPECT_TRUE(f.store.dialogs.contains(id));
}

// The refusal text decides the outcome. With either of the two listed texts nobody is left to
// receive an answer, so the request is dropped and the error is recoverable; with another refusal
// the error is not recoverable and the dialog stays.
TEST(DialogAnswer, ARequestWhoseThreadIsGoneIsForgottenOtherRefusalsFault) {
  for (const std::string_view refusal : {"unknown or cancelled host request", "host request thread has stopped"}) {
    Fixture f;
    const std::uint64_t id = f.offer(request::Input{"T", "", 4, false});
    f.runtime.vm_refusal = std::string(refusal);
    EXPECT_EQ(f.answer(id, R"({"accepted":true,"texts":["x"]})").error(), (HostRequestFailure{std::string(refusal), true}));
    EXPECT_TRUE(f.store.pending.empty());
    EXPECT_TRUE(f.store.dialogs.empty());
  }
  Fixture f;
  const std::uint64_t id = f.offer(request::Input{"T", "", 4, false});
  f.runtime.vm_refusal = "host response violates stack output contract";
  EXPECT_EQ(f.answer(id, R"({"accepted":false})").error(),
            (HostRequestFailure{"host response violates stack output contract", false}));
  EXPECT_TRUE(f.store.dialogs.contains(id));

  f.runtime.vm_refusal.reset();
  // The audio check comes after the VM has taken the answer, so its failure is reported as
  // unrecoverable although the request is already gone from the store.
  f.runtime.audio_failure = "audio resume failed: device gone";
  EXPECT_EQ(f.answer(id, R"({"accepted":false})").error(), (HostRequestFailure{"audio resume failed: device gone", false}));
  EXPECT_TRUE(f.store.pending.empty());
}

TEST(NumericAnswer, PlainRequestsGetTheStatusAndFileWaitsRetryWhileTheFileIsMissing) {
  Fixture f;
  // The last argument decides whether the caller gets a value back: with 1 the status 7 is
  // delivered, with 0 the completion carries no values.
  const std::uint64_t yes_no = issue_host_message_request(f.store, "sure?", 1);
  const std::uint64_t box = issue_host_message_request(f.store, "note", 0);
  const std::uint64_t wait = issue_file_wait_request(f.store, "insert disc", "disc2.arc");
  // Clearing the events issued so far means that the last event checked below can only come from
  // the retry.
  f.store.events.clear();

  ASSERT_TRUE(complete_numeric_request(f.store, f.runtime, yes_no, 7));
  ASSERT_TRUE(complete_numeric_request(f.store, f.runtime, box, 7));
  ASSERT_TRUE(complete_numeric_request(f.store, f.runtime, wait, 1));  // still missing: announced again
  EXPECT_EQ(f.store.events.back(), (HostEvent{"insert disc", wait, kHostEventRequest, 1}));
  EXPECT_TRUE(f.store.pending.contains(wait));
  ASSERT_EQ(f.runtime.completions.size(), 2u);
  EXPECT_EQ(f.runtime.completions[0].values, std::vector<std::int32_t>{7});
  EXPECT_TRUE(f.runtime.completions[1].values.empty());

  // Status 0 ends the wait even though the file is still missing, and the value 0 is what the VM
  // receives.
  ASSERT_TRUE(complete_numeric_request(f.store, f.runtime, wait, 0));
  EXPECT_EQ(f.runtime.completions.back().id, wait);
  EXPECT_EQ(f.runtime.completions.back().values, std::vector<std::int32_t>{0});
  EXPECT_TRUE(f.store.pending.empty());
  EXPECT_TRUE(f.store.file_waits.empty());

  const std::uint64_t found = issue_file_wait_request(f.store, "insert disc", "disc3.arc");
  f.runtime.existing_files = {"disc3.arc"};
  // Once the file exists the delivered value is 1, whatever nonzero status the host sent; here it
  // sent 5.
  ASSERT_TRUE(complete_numeric_request(f.store, f.runtime, found, 5));
  EXPECT_EQ(f.runtime.completions.back().values, std::vector<std::int32_t>{1});
}

// Tab, newline and U+0085 are all dropped, and a limit of 0 keeps nothing. A refusal or a text
// that is not a string leaves the region's old text, where a dialog Input would turn the same
// non-string into an empty answer.
TEST(TextEntryAnswer, FiltersControlsAndKeepsTheLimits) {
  struct Case {
    std::uint64_t limit;
    std::string_view json;
    std::string_view expected;
  };
  const Case cases[] = {
      {255, R"({"accepted":true,"texts":["a\tb\nc\u0085d"]})", "abcd"},
      {8, R"({"accepted":true,"texts":["0123456789"]})", "01234567"},
      {0, R"({"accepted":true,"texts":["abc"]})", ""},
      {255, R"({"accepted":false,"texts":["abc"]})", "old"},
      {255, R"({"accepted":true,"texts":[5]})", "old"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.runtime.region = {"old", c.limit};
    const std::uint64_t id = issue_text_entry_request(f.store, "old", c.limit);
    ASSERT_TRUE(f.answer(id, c.json));
    EXPECT_EQ(f.runtime.region.text, c.expected) << c.json;
    EXPECT_FALSE(f.store.text_entry);
    EXPECT_EQ(f.runtime.clock_forgotten, 0);  // the text entry never stops stepping
  }
  Fixture f;
  const std::uint64_t id = issue_text_entry_request(f.store, "", 8);
  // A bare number does not reach a text entry: the id is treated as stale and the slot stays
  // filled.
  EXPECT_EQ(complete_numeric_request(f.store, f.runtime, id, 1).error().text, "unknown/stale request");
  EXPECT_TRUE(f.store.text_entry);
  const auto bad = f.answer(id, "[");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().recoverable);
  // Unlike a dialog, the text entry has lost its slot after malformed JSON, so a further answer
  // needs a newly issued request.
  EXPECT_FALSE(f.store.text_entry);
}

}  // namespace
}  // namespace quillmere::app
