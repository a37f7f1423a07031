#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmere-app/system/src/capture_text.hpp"
#include "quillmere-vm/tests/log_capture.hpp"

namespace {

namespace vm = quillmere::vm;
using Json = quillmere::app::CaptureJson;
using quillmere::app::normalize_capture_path;
using quillmere::app::redact_capture_text;
using quillmere::app::truncate_capture_json;

TEST(RedactCaptureText, HostPathsControlCharactersAndTheCut) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"C:\\Users\\me\\save.dat", "<path>/save.dat"},
      {"file=/home/me/a.txt,", "file=<path>/a.txt"},
      {"(/tmp/x)", "<path>/x"},
      {"/data/", "<path>/"},
      {"HTTPS://host/users/x https://host/Users/y", "HTTPS://host/users/x https://host/Users/y"},
      {"/usr/lib", "/usr/lib"},
      {"a   b\tc", "a b c"},
      {"open failed at /storage/emulated/0/game/sys.arc: no", "open failed at <path>/sys.arc: no"},
      {"bell\x07here", "bell here"},
      {"c1\xC2\x85x", "c1 x"},  // U+0085 is white space: a word break
      // Device, system and home folders, and network shares.
      {"/sdcard/Download/a.sav", "<path>/a.sav"},
      {"/mnt/media_rw/x", "<path>/x"},
      {"/proc/self/maps", "<path>/maps"},
      {"/etc/passwd", "<path>/passwd"},
      {"/root/.profile", "<path>/.profile"},
      {"/opt/game/g.arc", "<path>/g.arc"},
      {"/system/fonts/a.ttf", "<path>/a.ttf"},
      {"/media/usb/g.arc", "<path>/g.arc"},
      {"/run/user/1000/s", "<path>/s"},
      {"~/saves/s1.dat", "<path>/s1.dat"},
      {"~\\saves\\s1.dat", "<path>/s1.dat"},
      {"\\\\fileserver\\share\\s.dat", "<path>/s.dat"},
      {"//fileserver/share/s.dat", "<path>/s.dat"},
      {"// comment", "// comment"},
      {"/system", "/system"},
      {"~user", "~user"},
      // A path with spaces in it loses every part of the folder names; a following path stays its own.
      {"open /Users/John Smith/x.dat failed", "open <path>/x.dat failed"},
      {"save=\"C:\\Users\\Ann Lee\\My Games\\s.dat\",", "save=<path>/s.dat"},
      {"/home/a b/c /home/d", "<path>/c <path>/d"},
      {"/home/a/b c/d", "<path>/d"},
      {"at /tmp/x then y/z", "at <path>/x then y/z"},  // only words right after the path go with it
  };
  for (const Case& c : cases) EXPECT_EQ(redact_capture_text(c.in, 512), c.out) << c.in;

  EXPECT_EQ(redact_capture_text(std::string(600, 'a'), 512), std::string(512, 'a'));
  const std::string kana = std::string(511, 'a') + "\xE3\x81\x82";
  EXPECT_EQ(redact_capture_text(kana, 512), std::string(511, 'a')) << "a character straddling the limit goes whole";
}

TEST(NormalizeCapturePath, KeepsTheNamesThatIdentifyAGameFile) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"C:\\Games\\x.bin", "C:x.bin"},
      {"data01.arc:img\\bg.png", "data01.arc:bg.png"},
      {"/storage/emulated/0/game/sys.arc", "<game>/sys.arc"},
      {"sys\\prog.dat", "sys/prog.dat"},
      {"  system.arc:ipl._tp \n", "system.arc:ipl._tp"},
      {"   ", ""},
      {"<anonymous>", "<anonymous>"},
      {"/", "<game>/"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_capture_path(c.in), c.out) << c.in;
}

TEST(TruncateCaptureJson, CutsTheTraceFirstThenTheLists) {
  Json small = {{"capture", {{"status", "ok"}}}};
  const Json untouched = small;
  truncate_capture_json(small);
  EXPECT_EQ(small, untouched);

  Json traced = {{"capture", Json::object()},
                 {"engineSpecific", {{"recentTrace", Json::array()}}},
                 {"faultContext", {{"recentLogs", Json::array()}}},
                 {"data", {{"blob", std::string(60000, 'x')}}}};
  for (int i = 0; i < 100; ++i) traced["engineSpecific"]["recentTrace"].push_back(std::string(100, 't'));
  for (int i = 0; i < 20; ++i) traced["faultContext"]["recentLogs"].push_back("log");
  truncate_capture_json(traced);
  EXPECT_EQ(traced["capture"]["truncated"], true);
  EXPECT_TRUE(traced["engineSpecific"]["recentTrace"].empty());
  EXPECT_EQ(traced["faultContext"]["recentLogs"].size(), 20u) << "the trace alone was enough";

  // Between the two bounds: lists keep their last 16 entries, the samples their last 16 members.
  Json middle = {{"capture", Json::object()},
                 {"execution", {{"recentOps", Json::array()}}},
                 {"data", {{"sampleNumbers", Json::object()}, {"blob", std::string(70000, 'x')}}},
                 {"engineSpecific", {{"recentTrace", Json::array()}, {"asyncTasks", Json::array({1, 2})}}}};
  for (int i = 1; i <= 20; ++i) middle["data"]["sampleNumbers"]["k" + std::to_string(i)] = i;
  for (int i = 0; i < 30; ++i) middle["execution"]["recentOps"].push_back(i);
  truncate_capture_json(middle);
  std::vector<std::string> keys;
  for (const auto& [key, value] : middle["data"]["sampleNumbers"].items()) keys.push_back(key);
  std::vector<std::string> expected;
  for (int i = 5; i <= 20; ++i) expected.push_back("k" + std::to_string(i));
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(middle["data"]["sampleNumbers"]["k17"], 17);
  ASSERT_EQ(middle["execution"]["recentOps"].size(), 16u);
  EXPECT_EQ(middle["execution"]["recentOps"].front(), 14);
  EXPECT_EQ(middle["engineSpecific"]["asyncTasks"].size(), 2u) << "kept below 262,144 bytes";
  EXPECT_GT(middle.dump().size(), 65536u);

  // Members of another kind are left alone; missing ones appear as null on the way.
  Json odd = {{"execution", {{"recentOps", "not a list"}}}, {"data", std::string(70000, 'x')}};
  truncate_capture_json(odd);
  EXPECT_EQ(odd["execution"]["recentOps"], "not a list");
  EXPECT_EQ(odd["data"], std::string(70000, 'x'));
  EXPECT_EQ(odd["capture"]["truncated"], true);

  Json huge = {{"faultContext", {{"recentLogs", Json::array()}}}};
  for (int i = 0; i < 40; ++i) huge["faultContext"]["recentLogs"].push_back(std::string(20000, 'l'));
  truncate_capture_json(huge);
  EXPECT_TRUE(huge["faultContext"]["recentLogs"].empty()) << "still over 262,144 bytes after the 16-entry cut";
}

// The sizes the callers meet: a trace of 10,000 bytes in a 70,000-byte capture, and one that stays too
// large whatever is cut.
TEST(TruncateCaptureJson, SizesAtTheBoundsAndTheWarningAfterTheLastCut) {
  const auto entries = [](int count, std::size_t bytes) {
    Json list = Json::array();
    for (int i = 0; i < count; ++i) list.push_back(std::string(bytes, 'e'));
    return list;
  };
  Json capture = {{"capture", {{"truncated", false}}},
                  {"execution", {{"recentOps", entries(20, 10)}}},
                  {"faultContext", {{"recentLogs", entries(20, 10)}}},
                  {"engineSpecific", {{"recentTrace", entries(100, 97)}, {"asyncTasks", entries(3, 10)}}},
                  {"data", {{"blob", std::string(59600, 'x')}}}};
  const std::size_t trace_bytes = capture["engineSpecific"]["recentTrace"].dump().size();
  ASSERT_EQ(trace_bytes, 10001u);  // 100 entries of 100 bytes with their commas and brackets
  ASSERT_GT(capture.dump().size(), 65536u);
  ASSERT_LT(capture.dump().size() - trace_bytes, 65536u);
  Json expected = capture;
  expected["capture"]["truncated"] = true;
  expected["engineSpecific"]["recentTrace"] = Json::array();
  truncate_capture_json(capture);
  EXPECT_EQ(capture, expected) << "only the trace goes";

  vm::testing::LogCapture log;
  Json stuck = {{"faultContext", {{"recentLogs", entries(40, 20000)}}},
                {"execution", {{"recentOps", entries(20, 10)}}},
                {"engineSpecific", {{"asyncTasks", entries(2, 10)}}},
                {"data", {{"sampleNumbers", {{"a", 1}, {"b", 2}}}, {"blob", std::string(300000, 'x')}}}};
  truncate_capture_json(stuck);
  EXPECT_TRUE(stuck["faultContext"]["recentLogs"].empty());
  EXPECT_TRUE(stuck["execution"]["recentOps"].empty());
  EXPECT_TRUE(stuck["engineSpecific"]["asyncTasks"].empty());
  EXPECT_TRUE(stuck["data"]["sampleNumbers"].empty());
  const std::string size = std::to_string(quillmere::app::dump_capture_json(stuck).size());
  EXPECT_EQ(log.count("diagnostics capture is still " + size + " bytes after truncation"), 1u);

  vm::testing::LogCapture quiet;
  Json fits = {{"faultContext", {{"recentLogs", entries(40, 20000)}}}};
  truncate_capture_json(fits);
  EXPECT_EQ(quiet.count_containing("after truncation"), 0u) << "below the bound after the last cut";
}

}  // namespace
