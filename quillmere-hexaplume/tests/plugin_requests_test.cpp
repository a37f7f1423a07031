// The engine's requests through the plugin, driven like a host: the engine publishes request events,
// ticks deliver them, the recording host sees the prompts, and answers go through the table's answer
// slot until the fake engine records how its request was completed.

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quillmere-hexaplume/include/quillmere_engine.h"
#include "quillmere-hexaplume/src/android_plugin/host_requests.hpp"
#include "quillmere-hexaplume/src/android_plugin/plugin_instance.hpp"
#include "quillmere-hexaplume/tests/fixtures/recording_host.hpp"

namespace {

using namespace quillmere::hexaplume;
using namespace quillmere::hexaplume::plugin;
using fixtures::HostCallbackEvent;
using fixtures::PluginOverFake;
using fixtures::RecordingHost;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The value picks the kind of prompt: in these tests 1 comes out as a confirmation with Yes and
// No, and 0 as an alert with OK. An empty text is shown as "Continue?".
HostEvent message_event(std::uint64_t id, std::int32_t value, std::string text) {
  return HostEvent{std::move(text), id, HXMVK_EVENT_HOST_REQUEST, value};
}
// The event carries no document, only the id. The plugin fetches the document under that id, so
// the script's dialog_payloads entry must be set before the tick that delivers the event.
HostEvent dialog_event(std::uint64_t id) { return HostEvent{"", id, HXMVK_EVENT_DIALOG, 0}; }

// The document is compared as text, so the order of members and the lack of spaces in the expected
// JSON matter as much as the values.
HostCallbackEvent shown(const std::string& document) { return {"host_request", document}; }

// A host with recording callbacks and an instance over a fake engine.
struct RequestHost {
  // The host is declared before the plugin because the plugin is built from its callbacks. Members
  // are destroyed in reverse order, so the host also outlives the plugin.
  RecordingHost host;
  PluginOverFake plugin{host.callbacks()};

  // The engine publishes `events`; one tick delivers them.
  void deliver(std::vector<HostEvent> events) {
    plugin.publish(std::move(events));
    // A failed ASSERT returns from this helper and not from the test that called it, so the checks
    // after a failed delivery still run.
    ASSERT_EQ(plugin.table->tick(plugin.instance, 0.016), 1);
  }
  void deliver_dialog(std::uint64_t id, const std::string& document) {
    plugin.script->configure([&](fixtures::FakeRuntimeScript& s) { s.dialog_payloads[id] = document; });
    deliver({dialog_event(id)});
  }
  // While requests are queued, the serial is the plugin's own prompt number, the request_id in the
  // shown document, and not the engine's request id. With an empty queue the same argument is
  // taken as the engine's id.
  std::int32_t answer(std::uint64_t serial, std::int32_t value, const char* text = nullptr) {
    return plugin.table->answer_request(plugin.instance, serial, value, text);
  }
  // Reading the prompts also empties the record, so each check sees just what was shown since the
  // one before. The completions below work the same way.
  std::vector<HostCallbackEvent> prompts() { return host.take_events(); }
  std::vector<std::string> completions() { return plugin.engine_arguments(); }
};

TEST(PluginRequests, MessagesBecomeConfirmationsAndAlerts) {
  RequestHost h;
  // Engine ids and prompt serials are separate: request 40 is shown as serial 1 and request 41 as
  // serial 2, and the completions go back under 40 and 41.
  h.deliver({message_event(40, 1, "Save here?"), message_event(41, 0, "")});
  EXPECT_THAT(h.prompts(), ElementsAre(shown(
                               R"({"request_id":1,"kind":"confirm","title":"","message":"Save here?","buttons":["Yes","No"]})")))
      << "only the front request is shown";
  EXPECT_EQ(h.answer(2, 1), -1) << "the second request is not at the front yet";
  // The document outranks the value: the value is 0, yet "confirmed" is true, so request 40
  // completes with 1. The refused answer before it left the queue as it was.
  EXPECT_EQ(h.answer(1, 0, R"({"confirmed":true})"), 0);
  EXPECT_THAT(h.prompts(),
              ElementsAre(shown(R"({"request_id":2,"kind":"alert","title":"","message":"Continue?","buttons":["OK"]})")));
  // An alert has nothing to decide, so value and text are ignored and it completes with 0 even
  // though the value here is 1.
  EXPECT_EQ(h.answer(2, 1, "anything"), 0);
  EXPECT_THAT(h.completions(), ElementsAre("complete_numeric=40:1", "complete_numeric=41:0"));
  EXPECT_THAT(h.prompts(), IsEmpty());

  // A confirmation's answer: the "confirmed" member when it is a boolean, else whether the value is not 0.
  struct Case {
    std::int32_t value;
    const char* answer;
    const char* completed;
  };
  // The fallback turns the value into 0 or 1: with unreadable text, 3 completes as 1. The string
  // "yes" is not a boolean, so the last row falls back to its value of 0.
  const Case cases[] = {{1, R"({"confirmed":false})", "complete_numeric=50:0"},
                        {0, nullptr, "complete_numeric=50:0"},
                        {3, "not json", "complete_numeric=50:1"},
                        {0, R"({"confirmed":"yes"})", "complete_numeric=50:0"}};
  for (const Case& c : cases) {
    h.deliver({message_event(50, 1, "?")});
    const std::vector<HostCallbackEvent> prompt = h.prompts();
    ASSERT_EQ(prompt.size(), 1u);
    // Serials go on counting after the first two prompts, so the number is read from the document.
    // stoull stops at the comma after the digits.
    const auto serial = std::stoull(prompt[0].payload.substr(std::string(R"({"request_id":)").size()));
    EXPECT_EQ(h.answer(serial, c.value, c.answer), 0);
    EXPECT_THAT(h.completions(), ElementsAre(c.completed)) << c.value << " " << (c.answer ? c.answer : "null");
  }
}

TEST(PluginRequests, ADateWalksSixPromptsAndKeepsFebruaryAt29Days) {
  RequestHost h;
  // A date needs four fields, whose texts become the initial values of four entry prompts. The
  // month and day choices follow, which makes six prompts and six serials for the one engine
  // request 9. The document's title and prompt are not shown.
  h.deliver_dialog(9, R"({"type":"date","title":"ignored","prompt":"ignored","fields":["2024","x","",""]})");
  EXPECT_THAT(h.prompts(), ElementsAre(shown(
                               R"({"request_id":1,"kind":"prompt","title":"","message":"Entry 1/4","initial":"2024","max_bytes":10})")));
  const char* entries[] = {"2025", "a", "b", "c"};
  for (std::uint64_t serial = 1; serial <= 4; ++serial) {
    EXPECT_EQ(h.answer(serial, 1, entries[serial - 1]), 0);
    // Serial 1 has just been answered and serial 2 is at the front, so a second answer to 1 is
    // refused. The loop then goes on with serial 2, which shows that the refusal changed nothing.
    if (serial == 1) {
      EXPECT_EQ(h.answer(1, 1, "late"), -1) << "every prompt has its own serial";
    }
    const std::vector<HostCallbackEvent> next = h.prompts();
    ASSERT_EQ(next.size(), 1u);
    // Answers 1 to 3 bring up the next entry, so answering serial 1 shows "Entry 2/4". Answer 4
    // ends the entries and brings up the month choice instead.
    if (serial < 4) {
      EXPECT_THAT(next[0].payload, ::testing::HasSubstr(fmt::format(R"("message":"Entry {}/4")", serial + 1)));
      continue;
    }
    EXPECT_EQ(next[0].payload, R"({"request_id":5,"kind":"choice","title":"","message":"Month","buttons":)"
                                 R"(["January","February","March","April","May","June","July","August",)"
                                 R"("September","October","November","December"]})");
  }
  // The index counts from 0, so 1 is February. The day prompt is built from this answer, which is
  // why it cannot be made before the month is known.
  EXPECT_EQ(h.answer(5, 1, R"({"index":1})"), 0);
  const std::vector<HostCallbackEvent> day = h.prompts();
  ASSERT_EQ(day.size(), 1u);
  EXPECT_THAT(day[0].payload, ::testing::StartsWith(R"({"request_id":6,"kind":"choice","title":"","message":"Day","buttons":["1","2",)"));
  EXPECT_THAT(day[0].payload, ::testing::EndsWith(R"("28","29"]})")) << "February always has 29 days";
  EXPECT_THAT(h.completions(), IsEmpty()) << "the engine waits until the last prompt";
  // Index 28 is the button labelled "29". Month and day go to the engine as these indexes from 0,
  // so the completion says month 1 and day 28 for 29 February.
  EXPECT_EQ(h.answer(6, 0, R"({"index":28})"), 0);
  EXPECT_THAT(h.completions(),
              ElementsAre(R"(complete_dialog=9:0:{"accepted":true,"texts":["2025","a","b","c"],"month":1,"day":28})"));
  EXPECT_THAT(h.prompts(), IsEmpty());
}

TEST(PluginRequests, DialogDocumentsBecomePrompts) {
  // This calls the document reader directly, with no plugin or queue. The serial is fixed at 0
  // because serials are given out elsewhere, and a document that yields no prompts is reported as
  // "refused".
  const auto prompts_of = [](const std::string& document) {
    std::vector<std::string> shown_documents;
    const auto prompts = prompts_for_dialog(document);
    if (!prompts) return std::vector<std::string>{"refused"};
    for (const RequestPrompt& prompt : *prompts) shown_documents.push_back(host_request_json(0, prompt));
    return shown_documents;
  };
  // The 300 options are joined into valid JSON, with a comma before each one but the first, so the
  // refusal is due to their number and not to a syntax error.
  std::string many_options = R"({"type":"select","options":[)";
  for (int i = 0; i < 300; ++i) many_options += (i ? ",\"o\"" : "\"o\"");
  many_options += "]}";

  EXPECT_THAT(prompts_of(many_options), ElementsAre("refused"));
  EXPECT_THAT(prompts_of(R"({"type":"select","title":"T","prompt":"Pick","options":["a","b","c"]})"),
              ElementsAre(R"({"request_id":0,"kind":"choice","title":"T","message":"Pick","buttons":["a","b","c"]})"));
  // A single segment keeps the bare prompt text, while two or more get a counter such as "(1/2)".
  // Without a max_bytes in the document the prompt has none either.
  EXPECT_THAT(prompts_of(R"({"type":"segmented","title":"T","prompt":"Name","segments":1})"),
              ElementsAre(R"({"request_id":0,"kind":"prompt","title":"T","message":"Name","initial":""})"));
  // The limit of 9000 is cut to 4096. The raw strings need the delimiter j because the text
  // "(1/2)" followed by a quote would end a plain raw string early.
  EXPECT_THAT(prompts_of(R"({"type":"segmented","prompt":"Name","segments":2,"max_bytes":9000})"),
              ElementsAre(R"j({"request_id":0,"kind":"prompt","title":"","message":"Name (1/2)","initial":"","max_bytes":4096})j",
                          R"j({"request_id":0,"kind":"prompt","title":"","message":"Name (2/2)","initial":"","max_bytes":4096})j"));
  EXPECT_THAT(
      prompts_of(R"({"type":"input","fields":[{"label":"First","initial":"A","max_bytes":0},{"max_bytes":-3},7]})"),
      ElementsAre("refused"))
      << "three fields";
  // A max_bytes of 0 is raised to 1, while a negative one is dropped as if it were not given. The
  // second field has neither label nor title, so it gets the stock title in place of an empty
  // prompt.
  EXPECT_THAT(prompts_of(R"({"type":"input","fields":[{"label":"First","initial":"A","max_bytes":0},{"max_bytes":-3}]})"),
              ElementsAre(R"({"request_id":0,"kind":"prompt","title":"","message":"First","initial":"A","max_bytes":1})",
                          R"({"request_id":0,"kind":"prompt","title":"Text Input Requested","message":"","initial":""})"));
  EXPECT_THAT(prompts_of(R"({"type":"input","title":"Who","fields":[{"label":"First"}]})"),
              ElementsAre(R"({"request_id":0,"kind":"prompt","title":"Who","message":"First","initial":""})"));

  // Each document fails as a whole: one wrong member, such as the number 4 among a date's fields
  // or 1 among the options, refuses it all, and no prompt is made from the good part.
  for (const char* refused : {"", "not json", "[]", R"({"type":7})", R"({"type":"colour"})",
                              R"({"type":"date","fields":["a","b","c"]})", R"({"type":"date","fields":["a","b","c",4]})",
                              R"({"type":"input","fields":[]})", R"({"type":"select","options":[]})",
                              R"({"type":"select","options":["a",1]})", R"({"type":"segmented","segments":17})",
                              R"({"type":"segmented","segments":0})", R"({"type":"segmented","segments":"2"})"})
    EXPECT_THAT(prompts_of(refused), ElementsAre("refused")) << refused;
}

TEST(PluginRequests, AnswersAreReadByThePromptsKind) {
  RequestHost h;
  // Text prompts: one segment each.
  struct TextCase {
    std::int32_t value;
    const char* answer;
    const char* completed;
  };
  // The first key present among "text", "value" and "input" decides, even with a wrong type:
  // "text":5 gives an empty text and does not fall through to "value". A JSON string loses its
  // quotes, an array is kept as typed, and a NUL character is dropped. Without an answer text the
  // prompt is still accepted, with an empty text; value 0 declines it whatever the text says.
  const TextCase texts[] = {
      {1, "plain word", R"({"accepted":true,"texts":["plain word"]})"},
      {1, R"({"text":5,"value":"v"})", R"({"accepted":true,"texts":[""]})"},
      {1, R"({"value":"v","input":"i"})", R"({"accepted":true,"texts":["v"]})"},
      {1, R"({"other":"o"})", R"({"accepted":true,"texts":[""]})"},
      {1, R"("quoted")", R"({"accepted":true,"texts":["quoted"]})"},
      {1, "[1,2]", R"({"accepted":true,"texts":["[1,2]"]})"},
      {1, R"("a\u0000b")", R"({"accepted":true,"texts":["ab"]})"},
      {1, nullptr, R"({"accepted":true,"texts":[""]})"},
      {0, "declined", R"({"accepted":false})"},
  };
  // Each delivery below shows one prompt, so this counter stays in step with the plugin's serials.
  // It runs on into the choices: the nine texts use 1 to 9 and the first choice is 10.
  std::uint64_t serial = 0;
  for (const TextCase& c : texts) {
    h.deliver_dialog(20, R"({"type":"segmented","prompt":"P","segments":1})");
    ++serial;
    ASSERT_EQ(h.prompts().size(), 1u);
    EXPECT_EQ(h.answer(serial, c.value, c.answer), 0);
    EXPECT_THAT(h.completions(), ElementsAre(std::string("complete_dialog=20:0:") + c.completed))
        << (c.answer ? c.answer : "null");
  }
  // Choices among three options.
  struct ChoiceCase {
    std::int32_t value;
    const char* answer;
    const char* completed;
  };
  // An integer "index" replaces the value and must lie in 0 to 2; an index of 3 or -1 declines and
  // does not fall back to the value. A string, or a number too large such as 18446744073709551615,
  // is no index, so the value 1 is used. A negative value declines even beside a valid index.
  const ChoiceCase choices[] = {
      {0, R"({"index":2})", R"({"accepted":true,"texts":[],"index":2})"},
      {0, R"({"index":3})", R"({"accepted":false})"},
      {2, R"({"index":-1})", R"({"accepted":false})"},
      {1, "no json", R"({"accepted":true,"texts":[],"index":1})"},
      {1, R"({"index":"2"})", R"({"accepted":true,"texts":[],"index":1})"},
      {1, R"({"index":18446744073709551615})", R"({"accepted":true,"texts":[],"index":1})"},
      {-1, R"({"index":0})", R"({"accepted":false})"},
      {3, nullptr, R"({"accepted":false})"},
  };
  for (const ChoiceCase& c : choices) {
    h.deliver_dialog(21, R"({"type":"select","options":["a","b","c"]})");
    ++serial;
    ASSERT_EQ(h.prompts().size(), 1u);
    EXPECT_EQ(h.answer(serial, c.value, c.answer), 0);
    EXPECT_THAT(h.completions(), ElementsAre(std::string("complete_dialog=21:0:") + c.completed))
        << c.value << " " << (c.answer ? c.answer : "null");
  }
}

TEST(PluginRequests, TheQueueHoldsThirtyTwoAndRefusesTheRest) {
  RequestHost h;
  std::vector<HostEvent> events;
  // Ids 100 to 132 are 33 messages, one more than the queue takes, so 132 is the first to be
  // turned away.
  for (std::uint64_t id = 100; id < 133; ++id) events.push_back(message_event(id, 0, "m"));
  events.push_back(dialog_event(140));  // a dialog beyond the cap is refused as well
  h.plugin.script->configure([](fixtures::FakeRuntimeScript& s) { s.dialog_payloads[140] = R"({"type":"segmented","segments":1})"; });
  h.deliver(std::move(events));
  EXPECT_EQ(h.prompts().size(), 1u) << "the 33rd is never shown";
  // Refusals are sent during the delivering tick and do not wait for the queue: 132 completes with
  // 0 and dialog 140 as not accepted, while 100 is still on screen.
  EXPECT_THAT(h.completions(), ElementsAre("complete_numeric=132:0", R"(complete_dialog=140:0:{"accepted":false})"));
  EXPECT_EQ(h.answer(1, 1), 0);
  EXPECT_THAT(h.prompts(), ElementsAre(shown(R"({"request_id":2,"kind":"alert","title":"","message":"m","buttons":["OK"]})")));
  EXPECT_THAT(h.completions(), ElementsAre("complete_numeric=100:0"));
}

TEST(PluginRequests, WithoutAnEventCallbackRequestsAreAnsweredAtOnce) {
  RecordingHost host;
  PluginOverFake plugin(host.callbacks(true, false));
  // The document is available here, so the zero fetch count at the end shows that the plugin did
  // not ask for it, not that there was none.
  plugin.script->configure([](fixtures::FakeRuntimeScript& s) { s.dialog_payloads[61] = R"({"type":"segmented","segments":1})"; });
  plugin.publish({message_event(60, 1, "?"), dialog_event(61)});
  EXPECT_EQ(plugin.table->tick(plugin.instance, 0.016), 1);
  EXPECT_THAT(plugin.engine_arguments(), ElementsAre("complete_numeric=60:0", R"(complete_dialog=61:0:{"accepted":false})"));
  EXPECT_EQ(plugin.script->count("request_payload"), 0u) << "no host to show it to, so no document is fetched";
}

TEST(PluginRequests, CloseRefusesTheQueueBeforeClosing) {
  RequestHost h;
  h.plugin.script->configure([](fixtures::FakeRuntimeScript& s) {
    s.dialog_payloads[70] = R"({"type":"select","options":["a"]})";
    s.dialog_payloads[71] = R"({"type":"segmented","segments":1})";
  });
  // A message sits between two dialogs, so the refusals must use both kinds of completion and keep
  // the order of the queue, beginning with the request that is already shown.
  h.deliver({dialog_event(70), message_event(72, 1, "?"), dialog_event(71)});
  ASSERT_EQ(h.prompts().size(), 1u);
  h.plugin.instance->state.release_armed = true;
  h.plugin.table->request_close(h.plugin.instance);
  h.plugin.table->request_close(nullptr);
  EXPECT_FALSE(h.plugin.instance->state.release_armed);
  EXPECT_TRUE(h.plugin.instance->state.pending_requests.empty());
  EXPECT_THAT(h.completions(), ElementsAre(R"(complete_dialog=70:0:{"accepted":false})", "complete_numeric=72:0",
                                           R"(complete_dialog=71:0:{"accepted":false})"));
  std::vector<std::string> calls = h.plugin.script->calls_snapshot();
  // Calls whose names begin with "context" are left out, since they could fall among the last
  // four. The size check that follows keeps end() - 4 inside the vector.
  std::erase_if(calls, [](const std::string& call) { return call.starts_with("context"); });
  ASSERT_GE(calls.size(), 4u);
  EXPECT_THAT(std::vector<std::string>(calls.end() - 4, calls.end()),
              ElementsAre("complete_dialog", "complete_numeric", "complete_dialog", "request_close"))
      << "the close reaches the engine after the refusals";
  // After a close the tick returns 0, where a delivering tick returns 1.
  EXPECT_EQ(h.plugin.table->tick(h.plugin.instance, 0.016), 0);
  EXPECT_THAT(h.prompts(), IsEmpty());
}

TEST(PluginRequests, AnswersWithNothingQueuedGoToTheEngineDirectly) {
  RequestHost h;
  struct Case {
    std::uint64_t id;
    std::int32_t value;
    const char* answer;
    const char* completed;
  };
  // With nothing queued the form of the answer picks the call. No text, an empty object or an
  // object with a boolean "confirmed" completes as a number, and the value 5 becomes 1. Other text
  // completes as a dialog with value and text passed on unchanged, so 4 stays 4.
  const Case cases[] = {
      {7, 1, nullptr, "complete_numeric=7:1"},
      {8, 0, "{}", "complete_numeric=8:0"},
      {9, 5, " { } ", "complete_numeric=9:1"},
      {10, 1, R"({"confirmed":false,"x":1})", "complete_numeric=10:0"},
      {11, 4, R"({"texts":["a"]})", R"(complete_dialog=11:4:{"texts":["a"]})"},
      {12, 2, "plain", "complete_dialog=12:2:plain"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(h.answer(c.id, c.value, c.answer), 0);
    EXPECT_THAT(h.completions(), ElementsAre(c.completed)) << c.id;
  }
  EXPECT_EQ(h.plugin.table->answer_request(nullptr, 7, 1, nullptr), -1);
}

TEST(PluginRequests, AFailedCompletionIsTheInstanceErrorAndTheRequestIsGone) {
  RequestHost h;
  h.deliver({message_event(80, 0, "m")});
  ASSERT_EQ(h.prompts().size(), 1u);
  // The failure is set after the prompt is shown, so it strikes the completion that the answer
  // sends and not the delivery.
  h.plugin.script->configure([](fixtures::FakeRuntimeScript& s) {
    s.completion_failure = RequestFailure{"unknown/stale request 80", true};
  });
  EXPECT_LT(h.answer(1, 0), 0);
  EXPECT_STREQ(h.plugin.table->last_error(h.plugin.instance), "unknown/stale request 80");
  // The request leaves the queue even though its completion failed, so a failed one cannot block
  // those behind it.
  EXPECT_TRUE(h.plugin.instance->state.pending_requests.empty());
}

// The host answers from inside its event callback, as a host may: no plugin lock is held there.
TEST(PluginRequests, ACallbackMayAnswerAtOnce) {
  RequestHost h;
  h.host.on_event = [&](const HostCallbackEvent& event) {
    if (event.name != "host_request") return;
    const auto serial = std::stoull(event.payload.substr(std::string(R"({"request_id":)").size()));
    // One answer serves all three kinds: the confirmation has no "confirmed" and uses the value 1,
    // the choice takes index 0, and the alert ignores both. Each answer brings up the next prompt,
    // so all three complete within the single tick.
    EXPECT_EQ(h.answer(serial, 1, R"({"index":0})"), 0);
  };
  h.plugin.script->configure([](fixtures::FakeRuntimeScript& s) { s.dialog_payloads[91] = R"({"type":"select","options":["a"]})"; });
  h.deliver({message_event(90, 1, "?"), dialog_event(91), message_event(92, 0, "")});
  EXPECT_THAT(h.completions(), ElementsAre("complete_numeric=90:1", R"(complete_dialog=91:0:{"accepted":true,"texts":[],"index":0})",
                                           "complete_numeric=92:0"));
  EXPECT_EQ(h.prompts().size(), 3u);
}

}  // namespace
