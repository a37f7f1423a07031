/*
 * These tests check two functions that trim what a capture gives out. One rewrites a string: paths
 * lose their folders, white space and control characters become single spaces, and a byte limit
 * ends it. The other edits a JSON document in place and empties its bulky lists until the document
 * is small enough.
 */
#include <string>

#include <gtest/gtest.h>

#include "quillmere-hexaplume/src/capture_text.hpp"

namespace {

using quillmere::hexaplume::Json;
using quillmere::hexaplume::redact_capture_text;
using quillmere::hexaplume::truncate_capture_json;

// A replaced path keeps its last component, which may be empty ("/data/"). Punctuation directly
// around it can go too, as with the brackets of "(/tmp/x)", while URLs and "/usr/lib" stay as they
// are.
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
  // 511 bytes plus a three-byte character make 514, so a plain cut at 512 would keep one byte of
  // that character and leave invalid UTF-8.
  const std::string kana = std::string(511, 'a') + "\xE3\x81\x82";
  EXPECT_EQ(redact_capture_text(kana, 512), std::string(511, 'a')) << "a character straddling the limit goes whole";
}

TEST(TruncateCaptureJson, CutsTheTraceFirstThenTheLists) {
  Json small = {{"capture", {{"status", "ok"}}}};
  const Json untouched = small;
  truncate_capture_json(small);
  EXPECT_EQ(small, untouched);

  // The blob takes 60,000 bytes and the trace about 10,300 more (100 strings of 100 with quotes
  // and commas). Emptying the trace is enough to bring the document back under its limit.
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

  Json huge = {{"faultContext", {{"recentLogs", Json::array()}}}};
  // 40 entries of 20,000 bytes are 800,000; the last 16 would still be 320,000, so the list has to
  // go altogether.
  for (int i = 0; i < 40; ++i) huge["faultContext"]["recentLogs"].push_back(std::string(20000, 'l'));
  truncate_capture_json(huge);
  EXPECT_TRUE(huge["faultContext"]["recentLogs"].empty()) << "still over 262,144 bytes after the 16-entry cut";
}

}  // namespace
