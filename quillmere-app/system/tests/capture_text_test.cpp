#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmere-app/system/src/capture_text.hpp"

namespace {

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

  // Between the two bounds: lists keep their last 16 entries and the samples lose their first members,
  // each round moving the last member into the first place.
  Json middle = {{"capture", Json::object()},
                 {"execution", {{"recentOps", Json::array()}}},
                 {"data", {{"sampleNumbers", Json::object()}, {"blob", std::string(70000, 'x')}}},
                 {"engineSpecific", {{"recentTrace", Json::array()}, {"asyncTasks", Json::array({1, 2})}}}};
  for (int i = 1; i <= 20; ++i) middle["data"]["sampleNumbers"]["k" + std::to_string(i)] = i;
  for (int i = 0; i < 30; ++i) middle["execution"]["recentOps"].push_back(i);
  truncate_capture_json(middle);
  std::vector<std::string> keys;
  for (const auto& [key, value] : middle["data"]["sampleNumbers"].items()) keys.push_back(key);
  const std::vector<std::string> expected = {"k17", "k2", "k3",  "k4",  "k5",  "k6",  "k7",  "k8",
                                             "k9",  "k10", "k11", "k12", "k13", "k14", "k15", "k16"};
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

}  // namespace
