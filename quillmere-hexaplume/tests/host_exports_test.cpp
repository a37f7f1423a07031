// The host-request, font and translation exports over a fake runtime: what each sends to the engine,
// what each refuses before sending, and what the caller gets back.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quillmere-hexaplume/include/quillmere_engine.h"
#include "quillmere-hexaplume/tests/fixtures/fake_session.hpp"

namespace {

using namespace quillmere::hexaplume;
using fixtures::FakeRuntimeScript;
using fixtures::FakeSession;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte.
const char* const kBadUtf8 = "\xC3\x28";

// Returns the engine calls recorded since the last time and clears them, so each case is compared
// with its own calls alone.
std::vector<std::string> sent(FakeSession& session) {
  // Some exports return without waiting for the engine, so the record is complete only after the
  // barrier.
  hxmvk_barrier(session.get());
  std::vector<std::string> arguments = session.script->arguments_snapshot();
  session.script->configure([](FakeRuntimeScript& s) { s.arguments.clear(); });
  return arguments;
}

// Each case checks three things together: the returned status, the last error and what reached the
// engine. An empty list for a refused call shows that the refusal came before anything was sent.
TEST(HostExports, RefusalsAndWhatIsSent) {
  FakeSession session;
  SessionHandle* h = session.get();
  struct Case {
    const char* name;
    // The lambdas capture nothing, so they convert to plain function pointers and take the handle
    // as their argument.
    std::int32_t (*call)(SessionHandle*);
    std::int32_t result;
    const char* last_error;  // null: unchanged
    std::vector<std::string> sent;
  };
  // Refusals come in two kinds: some set an error text, while the policy, language and font folder
  // ones return -1 and leave it alone. Null, empty and malformed text also differ by export. An
  // empty overlay path is refused but an empty submission is sent; a malformed font path clears
  // the font, keeping its face number 2; a null answer completes with the number, while an empty
  // one counts as text. Policy names are trimmed and matched without regard to case, so "
  // Force_All " gives 1 and "forcex" gives 0.
  const Case cases[] = {
      {"answer not UTF-8", [](SessionHandle* s) { return hxmvk_complete_request(s, 7, 0, kBadUtf8); }, -1,
       "answer is not UTF-8", {}},
      {"empty overlay path", [](SessionHandle* s) { return hxmvk_load_translation_overlay(s, ""); }, -1,
       "missing overlay path", {}},
      {"null overlay path", [](SessionHandle* s) { return hxmvk_load_translation_overlay(s, nullptr); }, -1,
       "missing overlay path", {}},
      {"overlay", [](SessionHandle* s) { return hxmvk_load_translation_overlay(s, "/o.json"); }, 3, nullptr,
       {"overlay=/o.json"}},
      {"null submission", [](SessionHandle* s) { return hxmvk_submit_translation(s, nullptr); }, -1,
       "missing translation JSON", {}},
      {"submission not UTF-8", [](SessionHandle* s) { return hxmvk_submit_translation(s, kBadUtf8); }, -1,
       "translation JSON is not UTF-8", {}},
      {"empty submission reaches the engine", [](SessionHandle* s) { return hxmvk_submit_translation(s, ""); }, 0,
       nullptr, {"submit="}},
      {"policy Force_All", [](SessionHandle* s) { return hxmvk_set_custom_font_policy(s, " Force_All "); }, 0, nullptr,
       {"custom_font_policy=1"}},
      {"policy forcex", [](SessionHandle* s) { return hxmvk_set_custom_font_policy(s, "forcex"); }, 0, nullptr,
       {"custom_font_policy=0"}},
      {"policy null", [](SessionHandle* s) { return hxmvk_set_custom_font_policy(s, nullptr); }, 0, nullptr,
       {"custom_font_policy=0"}},
      {"policy not UTF-8", [](SessionHandle* s) { return hxmvk_set_custom_font_policy(s, kBadUtf8); }, -1, nullptr, {}},
      {"language of spaces", [](SessionHandle* s) { return hxmvk_set_target_language(s, "   "); }, 0, nullptr,
       {"target_language=none"}},
      {"language trimmed", [](SessionHandle* s) { return hxmvk_set_target_language(s, " zh-Hant "); }, 0, nullptr,
       {"target_language=zh-Hant"}},
      {"language not UTF-8", [](SessionHandle* s) { return hxmvk_set_target_language(s, kBadUtf8); }, -1, nullptr, {}},
      {"custom font not UTF-8 clears it", [](SessionHandle* s) { return hxmvk_set_custom_font(s, kBadUtf8, 2); }, 0,
       nullptr, {"custom_font=none:2"}},
      {"translation font", [](SessionHandle* s) { return hxmvk_set_translation_font(s, "/f.ttf", 1); }, 0, nullptr,
       {"translation_font=/f.ttf:1"}},
      {"translation font empty clears it", [](SessionHandle* s) { return hxmvk_set_translation_font(s, "", 0); }, 0,
       nullptr, {"translation_font=none:0"}},
      {"empty font folder", [](SessionHandle* s) { return hxmvk_add_font_dir(s, ""); }, -1, nullptr, {}},
      {"font folder", [](SessionHandle* s) { return hxmvk_add_font_dir(s, "/fonts"); }, 0, nullptr, {"font_dir=/fonts"}},
      {"null answer completes with the number",
       [](SessionHandle* s) { return hxmvk_complete_request(s, 7, 3, nullptr); }, 0, nullptr, {"complete_numeric=7:3"}},
      {"empty answer is an answer text", [](SessionHandle* s) { return hxmvk_complete_request(s, 7, 4, ""); }, 0,
       nullptr, {"complete_dialog=7:4:"}},
      {"JSON answer", [](SessionHandle* s) { return hxmvk_complete_request(s, 7, 0, "{\"a\":1}"); }, 0, nullptr,
       {"complete_dialog=7:0:{\"a\":1}"}},
      {"configure", [](SessionHandle* s) { return hxmvk_configure_translation(s, 1, 0, 9); }, 0, nullptr,
       {"configure=enabled false dynamic true generation 9"}},
  };
  for (const Case& c : cases) {
    // The marker shows whether a call touched the error text: it must survive where the case lists
    // null.
    set_last_error("before");
    EXPECT_EQ(c.call(h), c.result) << c.name;
    EXPECT_STREQ(hxmvk_last_error(), c.last_error ? c.last_error : "before") << c.name;
    EXPECT_EQ(sent(session), c.sent) << c.name;
  }
}

TEST(HostExports, RequestPayloadsAndTranslationRequestsAreSizedAndCopied) {
  FakeSession session;
  set_last_error("before");
  char buffer[64] = {'x'};
  // An unknown id is not a failure: the result is 0 and neither the buffer nor the error text
  // changes.
  EXPECT_EQ(hxmvk_request_payload(session.get(), 99, buffer, sizeof buffer), 0) << "an unknown id";
  EXPECT_EQ(buffer[0], 'x') << "nothing written";
  EXPECT_STREQ(hxmvk_last_error(), "before");
  const std::int32_t needed = hxmvk_request_payload(session.get(), 7, nullptr, 0);
  EXPECT_EQ(needed, 17) << "{\"type\":\"input\"} and its NUL";
  // The buffer has exactly the reported size, so the copy must work without a spare byte.
  std::string exact(static_cast<std::size_t>(needed), 'x');
  EXPECT_EQ(hxmvk_request_payload(session.get(), 7, exact.data(), exact.size()), needed);
  EXPECT_STREQ(exact.c_str(), "{\"type\":\"input\"}");

  // The result is 0 here as well, but this export does write: the 'x' left from above has to
  // become an empty string.
  EXPECT_EQ(hxmvk_copy_translation_request(session.get(), buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "") << "no request writes an empty string";
  // The request goes straight into the shared slot, because the fake engine has not produced one.
  if (auto slot = session->shared->translation_request.lock()) **slot = "{\"line\":1}";
  // Four bytes are too few for the ten characters and the NUL, so the call just reports 11. The
  // request stays in the slot, and the next call can still copy it whole.
  EXPECT_EQ(hxmvk_copy_translation_request(session.get(), buffer, 4), 11);
  EXPECT_EQ(hxmvk_copy_translation_request(session.get(), buffer, sizeof buffer), 11);
  EXPECT_STREQ(buffer, "{\"line\":1}");
}

// Exports that wait for the engine can pass on its failure (-6 with the engine's text) or report
// that it has gone (-12). Those that do not wait have no answer to pass on and return 0.
TEST(HostExports, FailuresReachTheCallerAndAGoneEngineIsReported) {
  FakeSession session;
  session.script->configure([](FakeRuntimeScript& s) { s.font_failure = "font file unreadable"; });
  EXPECT_EQ(hxmvk_set_custom_font(session.get(), "/f.ttf", 0), -6);
  EXPECT_STREQ(hxmvk_last_error(), "font file unreadable");
  session.stop_engine();
  EXPECT_EQ(hxmvk_set_translation_font(session.get(), "/f.ttf", 0), -12);
  EXPECT_STREQ(hxmvk_last_error(), "engine thread stopped");
  EXPECT_EQ(hxmvk_load_translation_overlay(session.get(), "/o.json"), -12);
  // The calls above left "engine thread stopped" behind; the marker shows that the calls below add
  // no error of their own.
  set_last_error("before");
  EXPECT_EQ(hxmvk_add_font_dir(session.get(), "/fonts"), 0) << "the non-waiting exports do not report it";
  EXPECT_EQ(hxmvk_set_target_language(session.get(), "en"), 0);
  EXPECT_EQ(hxmvk_request_payload(session.get(), 7, nullptr, 0), 0);
  EXPECT_STREQ(hxmvk_last_error(), "before");
  // The plus sign turns each lambda into a function pointer. Without it the three would have
  // different types and could not share one list.
  for (auto call : {+[] { return hxmvk_add_font_dir(nullptr, "/x"); },
                    +[] { return hxmvk_submit_translation(nullptr, "{}"); },
                    +[] { return hxmvk_copy_translation_request(nullptr, nullptr, 0); }}) {
    // The text is cleared on every round, so each export has to set the message itself.
    set_last_error("");
    EXPECT_EQ(call(), -2);
    EXPECT_STREQ(hxmvk_last_error(), "invalid handle");
  }
}

}  // namespace
