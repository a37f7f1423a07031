/*
 * Drives one engine session from loading the library to the exit code, on a clock that the loop
 * itself moves forward. Setup gathers the script, folders, font and WAV writer before the session
 * exists, and a failure there ends the call at once. Each pass of the loop then sends the inputs
 * that are due, steps, waits at the barrier, prints and answers events, and writes picture and
 * sound. Run holds what the loop and the event answers share: the exit flag, the failure flag and
 * the queued text answers. A failed output is noted in Run while the remaining outputs are still
 * attempted.
 */
#include "tools/quillmere/play/headless_host.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quillmere-image/src/png.hpp"
#include "tools/quillmere/play/input_script.hpp"
#include "tools/quillmere/play/system_font.hpp"
#include "tools/quillmere/play/wav_writer.hpp"

namespace quillmere::play {
namespace {

namespace fs = std::filesystem;

// Event texts are copied into a buffer of this size (longer ones are cut on a character boundary).
constexpr std::size_t kEventTextBytes = 4096;
// A dialog document larger than this is not fetched; the request is declined.
constexpr std::int32_t kMaxDialogDocument = 16 << 20;
// The engine-state document is fetched at most this many times when it grows between the size probe
// and the copy.
constexpr int kStateAttempts = 3;

// An empty name marks a kind this host does not know; event_line then prints the number instead,
// so the event is not lost.
std::string_view kind_name(std::uint32_t kind) {
  switch (kind) {
    case HXMVK_EVENT_NOTICE: return "notice";
    case HXMVK_EVENT_HOST_REQUEST: return "request";
    case HXMVK_EVENT_EXIT: return "exit";
    case HXMVK_EVENT_TITLE: return "title";
    case HXMVK_EVENT_DIALOG: return "dialog";
    default: return {};
  }
}

// A folder removed with everything in it when the run ends.
class ScratchFolder {
public:
  ScratchFolder() = default;
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  // The error_code form of remove_all reports a failed removal without throwing, which a
  // destructor must not do. An empty path means create() made nothing, so nothing is removed.
  ~ScratchFolder() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  bool create() {
    // mkdtemp replaces the X's in place, so it needs a writable string. The result reaches path_
    // only after success, which keeps the destructor from removing a folder this object did not
    // make.
    std::string pattern = (fs::temp_directory_path() / "quillmere-play-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return false;
    path_ = pattern;
    return true;
  }
  [[nodiscard]] const std::string& path() const { return path_; }

private:
  std::string path_;
};

// The session handle, destroyed with the object.
class Session {
public:
  // Takes over the handle and keeps a reference to the export table, so the table must outlive
  // this object. The handle must not be null by this host's rule: play() returns before building a
  // Session when create fails.
  Session(const EngineExports& x, SessionHandle* handle) : x_(x), handle_(handle) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() { x_.destroy(handle_); }
  [[nodiscard]] SessionHandle* get() const { return handle_; }

private:
  const EngineExports& x_;
  SessionHandle* handle_;
};

// The terminal line that shows how far a long run is; silent when `err` is not a terminal.
class Progress {
public:
  Progress(std::FILE* err, std::uint64_t total) : err_(err), total_(total), on_(::isatty(::fileno(err)) == 1) {}
  void update(std::uint64_t frame) {
    if (!on_) return;
    const auto now = Clock::now();
    // Repaints at most five times a second, except that the last frame is shown whatever the
    // interval.
    if (now - last_ < std::chrono::milliseconds(200) && frame != total_) return;
    last_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    // The carriage return goes back to the start of the line and the escape sequence erases what a
    // longer earlier text left there. No newline is written, so clear() has to run before other
    // text follows.
    std::fprintf(err_, "\rframe %llu/%llu  %.1f fps\033[K", static_cast<unsigned long long>(frame),
                 static_cast<unsigned long long>(total_), seconds > 0 ? static_cast<double>(frame) / seconds : 0.0);
    std::fflush(err_);
  }
  void clear() {
    if (!on_) return;
    std::fprintf(err_, "\r\033[K");
    std::fflush(err_);
  }

private:
  using Clock = std::chrono::steady_clock;
  std::FILE* err_;
  std::uint64_t total_;
  bool on_;
  Clock::time_point start_ = Clock::now();
  Clock::time_point last_{};
};

// The last picture copied and the engine's token for it. It is kept between calls so that the
// engine can tell whether there is anything newer; token 0 means no picture has been copied yet.
struct Frame {
  image::RgbaImage image;
  std::uint64_t token = 0;
};

// Copies the newest frame when there is one the caller has not seen. Fails only on a frame the copy
// cannot take.
std::expected<bool, std::string> copy_newest_frame(const EngineExports& x, SessionHandle* session, Frame& frame) {
  // Both sizes start at zero so that a -1 that comes with a size can be told from a -1 that
  // reports nothing usable.
  std::int32_t width = 0;
  std::int32_t height = 0;
  // Works on a copy of the token, so a failed or empty copy leaves the caller's token as it was.
  std::uint64_t token = frame.token;
  std::int32_t copied = x.copy_frame(session, frame.image.pixels.data(), frame.image.pixels.size(), &width, &height, &token);
  if (copied == -1 && width > 0 && height > 0) {  // the first frame, or a new size
    // Four bytes a pixel: a 1280x720 frame needs 3,686,400. The factors are widened before
    // multiplying, so the product is not formed in 32 bits. The copy is retried once with the new
    // buffer.
    frame.image.pixels.assign(std::size_t(width) * std::size_t(height) * 4, 0);
    copied = x.copy_frame(session, frame.image.pixels.data(), frame.image.pixels.size(), &width, &height, &token);
  }
  if (copied < 0) return std::unexpected(fmt::format("the frame could not be copied ({})", copied));
  // Nothing newer: the frame keeps its earlier picture and token. Callers therefore test the
  // token, not this result, to learn whether they have a picture to write.
  if (copied == 0) return false;
  frame.image.width = static_cast<std::uint32_t>(width);
  frame.image.height = static_cast<std::uint32_t>(height);
  frame.token = token;
  return true;
}

struct Run {
  const PlayOptions& options;
  const EngineExports& x;
  std::FILE* out;
  std::FILE* err;
  SessionHandle* session = nullptr;
  // Stays 0 through the starting step, so the events of the boot are printed with frame=0.
  std::uint64_t frame = 0;
  // Read by the loop condition, so the frame that raised it still finishes its picture and audio.
  bool exit_requested = false;
  bool failed = false;  // something asked for could not be done
  std::deque<std::string> text_answers{};  // the input script's answers to text-input requests, in order

  // Reports a failure without stopping the run; the flag turns play()'s result into 1 at the end.
  void fail(const std::string& message) {
    std::fprintf(err, "quillmere play: %s\n", message.c_str());
    failed = true;
  }

  // A kind-2 request message is answered Yes (1) when it asks a question, OK (0) otherwise; a dialog gets
  // the default answer of its document.
  void answer(std::uint32_t kind, std::uint64_t id, std::int32_t value) {
    std::int32_t status = 0;
    std::string reply;
    if (kind == HXMVK_EVENT_HOST_REQUEST) {
      status = value > 0 ? 1 : 0;
      reply = fmt::format("status {}", status);
    } else {
      std::string document;
      // Called without a buffer, this yields the size with the closing zero counted, so 1 means an
      // empty document.
      const std::int32_t size = x.request_payload(session, id, nullptr, 0);
      if (size > 1 && size <= kMaxDialogDocument) {
        document.assign(static_cast<std::size_t>(size), '\0');
        const std::int32_t got = x.request_payload(session, id, document.data(), document.size());
        // Drops the closing zero: a result of 21 leaves 20 characters. A result outside 2..size
        // empties the document, which then parses as unreadable and gets the declined answer.
        document.resize(got > 1 && got <= size ? static_cast<std::size_t>(got - 1) : 0);
      }
      // A scripted text answers the next text-input request, and only that one.
      const nlohmann::json parsed = nlohmann::json::parse(document, nullptr, false);
      // With exceptions switched off, unreadable text parses to a discarded value, and is_object()
      // turns that away before the type is looked up.
      const bool text_input = parsed.is_object() && parsed.value("type", std::string()) == "input";
      std::optional<std::string> text;
      if (text_input && !text_answers.empty()) {
        text = std::move(text_answers.front());
        text_answers.pop_front();
      }
      reply = default_dialog_answer(document, text);
    }
    // Only a dialog passes its reply to the engine. For a host request the status is the whole
    // answer, and the reply string just feeds the printed line.
    const std::int32_t done = x.complete_request(session, id, status, kind == HXMVK_EVENT_DIALOG ? reply.c_str() : nullptr);
    if (done != HXMVK_OK)
      std::fprintf(out, "answer id=%llu failed: %s (status %d)\n", static_cast<unsigned long long>(id), x.last_error(), done);
    else
      std::fprintf(out, "answer id=%llu %s\n", static_cast<unsigned long long>(id), reply.c_str());
  }

  // Prints and answers events until the queue gives no more. One text buffer serves all polls, so
  // each event has to be used up before the next poll overwrites it.
  void drain_events() {
    std::uint32_t kind = 0;
    std::uint64_t id = 0;
    std::int32_t value = 0;
    std::vector<char> text(kEventTextBytes);
    while (x.poll_event(session, &kind, &id, &value, text.data(), text.size()) == 1) {
      std::fprintf(out, "%s\n", event_line(frame, kind, id, value, text.data()).c_str());
      // An exit event does not end the draining: events queued behind it are still printed and
      // answered.
      if (kind == HXMVK_EVENT_EXIT) exit_requested = true;
      if (kind == HXMVK_EVENT_HOST_REQUEST || kind == HXMVK_EVENT_DIALOG) answer(kind, id, value);
    }
    std::fflush(out);  // a reader on a pipe sees each frame's events as they come
  }

  // A picture that cannot be written marks the run as failed but lets it go on.
  void write_png(const Frame& frame_image, const std::string& path) {
    if (auto written = image::write_rgba_png(frame_image.image, path); !written) {
      fail(fmt::format("cannot write {}: {}", path, written.error().display()));
      return;
    }
  }

  // Probes the size, then copies, since the document may change between the two calls. Gives
  // nothing when there is no document or when every attempt missed.
  std::optional<std::string> state_document() {
    std::string document;
    for (int attempt = 0; attempt < kStateAttempts; ++attempt) {
      const std::int32_t size = x.diagnostics_json(session, 0, nullptr, 0);
      if (size <= 1) return std::nullopt;
      document.assign(static_cast<std::size_t>(size), '\0');
      const std::int32_t got = x.diagnostics_json(session, 0, document.data(), document.size());
      // After a probe of 100, a result of 90 is accepted as 89 characters; one of 120 does not fit
      // what was allocated, so the loop probes again.
      if (got > 1 && got <= size) {
        document.resize(static_cast<std::size_t>(got - 1));
        return document;
      }
    }
    return std::nullopt;
  }
};

// One check at the end covers every step: a failed open or write leaves the stream in an error
// state that later calls keep. The flush comes before the check because buffered bytes could
// otherwise fail unnoticed in the destructor.
bool write_text_file(const std::string& path, std::string_view text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
  file.put('\n');
  return static_cast<bool>(file.flush());
}

}  // namespace

std::string event_line(std::uint64_t frame, std::uint32_t kind, std::uint64_t id, std::int32_t value,
                       std::string_view text) {
  const std::string_view name = kind_name(kind);
  std::string line = fmt::format("event frame={} kind={} id={} value={} text=", frame,
                                 name.empty() ? std::to_string(kind) : std::string(name), id, value);
  for (const char c : text) {
    // Where char is signed, the bytes of a UTF-8 character would be negative and pass for control
    // characters below 0x20. As unsigned values they are 0x80 or more and are copied unchanged.
    const auto byte = static_cast<unsigned char>(c);
    // The backslash is doubled so that a real line break, printed as one backslash and n, stays
    // distinct from those two characters in the text. Other control bytes become hex, such as \x1B
    // for 27.
    if (c == '\\') line += "\\\\";
    else if (c == '\n') line += "\\n";
    else if (c == '\r') line += "\\r";
    else if (c == '\t') line += "\\t";
    else if (byte < 0x20 || byte == 0x7F) line += fmt::format("\\x{:02X}", byte);
    else line += c;
  }
  return line;
}

// Checks the document's shape before building an answer, and declines whatever is missing, of the
// wrong type or of an unknown kind. For an input request with two fields and the text "abc" the
// result is {"accepted":true,"texts":["abc",""]}.
std::string default_dialog_answer(std::string_view request_document, std::optional<std::string_view> input_text) {
  const std::string declined = R"({"accepted":false})";
  const nlohmann::json document = nlohmann::json::parse(request_document, nullptr, false);
  if (!document.is_object() || !document.contains("type") || !document["type"].is_string()) return declined;
  const std::string type = document["type"].get<std::string>();
  // The ordered type keeps keys in the order they are set, where the plain one would sort them by
  // name.
  nlohmann::ordered_json answer;
  answer["accepted"] = true;
  std::size_t texts = 0;
  if (type == "select") {
    const auto options = document.find("options");
    if (options == document.end() || !options->is_array() || options->empty()) return declined;
  } else if (type == "input" || type == "date") {
    const auto fields = document.find("fields");
    if (fields == document.end() || !fields->is_array() || fields->empty()) return declined;
    texts = fields->size();
  } else if (type == "segmented") {
    const auto segments = document.find("segments");
    // The unsigned test turns away negative and fractional numbers, and the limits keep the count
    // in 1..16 before it is used as the number of texts to build.
    if (segments == document.end() || !segments->is_number_unsigned() || segments->get<std::uint64_t>() == 0 ||
        segments->get<std::uint64_t>() > 16)
      return declined;
    texts = segments->get<std::size_t>();
  } else {
    return declined;
  }
  answer["texts"] = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < texts; ++i)
    answer["texts"].push_back(i == 0 && type == "input" && input_text ? std::string(*input_text) : std::string());
  if (type == "select") answer["index"] = 0;
  if (type == "date") answer["month"] = 0, answer["day"] = 0;
  // dump() throws on strings that are not UTF-8, so the input text must already be valid;
  // parse_input_script checks scripted answers for this.
  return answer.dump();
}

std::optional<std::string> game_folder_lack(const std::string& folder) {
  std::error_code ec;
  const fs::file_status status = fs::status(folder, ec);
  if (!fs::exists(status)) return "no such folder";
  if (!fs::is_directory(status)) return "not a folder";
  // Iterates with error codes, so a folder that cannot be read ends the loop instead of throwing
  // and is reported as having no system.arc.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The length is compared first because std::equal reads ten characters of the literal for a
    // ten-character name. Only the entry's letters are lowered, so SYSTEM.ARC matches too.
    if (name.size() == 10 && std::equal(name.begin(), name.end(), "system.arc", [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        }))
      return std::nullopt;
  }
  return "no system.arc";
}

int play(const PlayOptions& options, std::FILE* out, std::FILE* err) {
  // Prints the message and gives the exit code, for failures met before there is a session to
  // finish.
  const auto refuse = [&](const std::string& message) {
    std::fprintf(err, "quillmere play: %s\n", message.c_str());
    return 1;
  };
  auto loaded = load_engine(options.engine);
  if (!loaded) return refuse(loaded.error());
  const EngineExports& x = *loaded;

  // The script is read before any folder or file is made, so a mistake in it leaves nothing
  // behind.
  std::vector<ScriptedInput> inputs;
  if (options.input) {
    auto script = read_input_script(*options.input);
    if (!script) return refuse(script.error());
    inputs = std::move(*script);
  }

  // Declared ahead of the session, and so destroyed after it: the engine is shut down before its
  // temporary user folder is removed.
  ScratchFolder scratch;
  std::string user;
  if (options.user) {
    std::error_code ec;
    fs::create_directories(*options.user, ec);
    if (ec) return refuse(fmt::format("cannot create the user folder {}: {}", *options.user, ec.message()));
    user = *options.user;
  } else {
    if (!scratch.create()) return refuse("cannot create a temporary user folder");
    user = scratch.path();
  }

  std::optional<FontChoice> font = options.font ? std::optional<FontChoice>(FontChoice{*options.font, 0})
                                                : find_system_cjk_font();
  std::optional<WavWriter> wav;
  if (options.wav) {
    // Opened before the session starts, so a path that cannot be written is refused before any
    // frame is run.
    auto created = WavWriter::create(*options.wav, kSampleRate);
    if (!created) return refuse(created.error());
    wav.emplace(std::move(*created));
  }
  if (options.png_dir) {
    std::error_code ec;
    fs::create_directories(*options.png_dir, ec);
    if (ec) return refuse(fmt::format("cannot create {}: {}", *options.png_dir, ec.message()));
  }

  std::fprintf(out, "engine: %s\n", x.version());
  std::fprintf(out, "font: %s\n",
               font ? fmt::format("{} (face {})", font->path, font->face_index).c_str() : "none found; the engine looks for one");
  EngineConfig config{};
  // The configuration holds bare pointers into options, user and font. Those strings must stay
  // unchanged and alive while the engine may read them; here they outlive the session.
  config.resource_root = options.game.c_str();
  config.user_root = user.c_str();
  config.primary_font_path = font ? font->path.c_str() : nullptr;
  config.primary_face_index = font ? font->face_index : 0;
  // Without a WAV file the loop never calls mix_audio, and the session is created silent to match.
  config.options = wav ? 0 : HXMVK_OPTION_SILENT;
  config.sample_rate = kSampleRate;
  std::uint32_t status = 0;
  SessionHandle* handle = x.create(&config, &status);
  if (!handle) {
    // The engine's message is printed first, before the folder is examined for a likelier cause.
    const int failed = refuse(fmt::format("{} (status {})", x.last_error(), static_cast<std::int32_t>(status)));
    // A person who named the wrong folder learns it at once.
    if (const std::optional<std::string> lack = game_folder_lack(options.game))
      std::fprintf(err, "quillmere play: %s is not a game folder: %s\n", options.game.c_str(), lack->c_str());
    return failed;
  }
  // From here on every return destroys the session.
  const Session session(x, handle);
  // The device font folders, where the store's script fallback finds Arabic, Thai or Indic faces.
  for (const std::string& folder : options.font_dirs ? *options.font_dirs : system_font_folders())
    if (x.add_font_dir(handle, folder.c_str()) != HXMVK_OK)
      std::fprintf(err, "font folder %s refused (not a UTF-8 name)\n", folder.c_str());

  Run run{options, x, out, err, handle};
  Progress progress(err, options.frames);
  Frame frame;
  std::vector<float> audio;
  std::uint64_t audio_carry = 0;  // sample-frames owed below one, in 1/1000 units
  std::uint64_t clock = kStartClockNs;
  std::size_t next_input = 0;
  std::optional<std::string> step_error;

  std::int32_t stepped = x.step(handle, clock);  // the clock's starting point: no tick runs
  x.barrier(handle);
  run.drain_events();
  // Ends on the frame count, on a failed step or on the game's exit event. With zero frames the
  // body is skipped and the outputs after the loop are still attempted.
  for (std::uint64_t f = 1; stepped == HXMVK_OK && f <= options.frames && !run.exit_requested; ++f) {
    run.frame = f;
    // Walks the list once and never goes back, which relies on the script being sorted by frame.
    // Entries past the last frame are not sent: a click at frame 600 of a 600-frame run is
    // pressed, but its release, due at 601, is not.
    for (; next_input < inputs.size() && inputs[next_input].frame <= f; ++next_input) {
      const ScriptedInput& in = inputs[next_input];
      if (in.kind == kScriptedTextAnswer) {
        run.text_answers.push_back(in.text);
        continue;
      }
      if (x.input(handle, in.kind, in.code, in.x, in.y, 0) != HXMVK_OK)
        run.fail(fmt::format("input at frame {} refused: {}", f, x.last_error()));
    }
    // Widened before multiplying. At 16 ms each frame adds 16,000,000 ns, so frame 10 is stepped
    // at 161,000,000, counting the start value.
    clock += std::uint64_t{options.frame_ms} * 1'000'000;
    stepped = x.step(handle, clock);
    // The error is taken down at once, before further engine calls. The rest of this pass still
    // runs, so events leading up to the failure are printed.
    if (stepped != HXMVK_OK) step_error = fmt::format("frame {}: {} (status {})", f, x.last_error(), stepped);
    // The step's outputs are published after its reply: the barrier makes each frame's events and
    // picture those of that frame, so two runs print the same lines.
    x.barrier(handle);
    run.drain_events();
    // The test for zero must come before the remainder, which would otherwise divide by zero. With
    // every 10 and from 25, the first picture is frame 30.
    if (options.png_dir && options.png_every != 0 && f % options.png_every == 0 && f >= options.png_from) {
      auto copied = copy_newest_frame(x, handle, frame);
      if (!copied) run.fail(copied.error());
      else if (frame.token != 0)
        run.write_png(frame, (fs::path(*options.png_dir) / fmt::format("frame-{:06}.png", f)).string());
    }
    if (wav) {
      // At 48000 Hz and 16 ms this is 768,000, or 768 sample-frames with nothing left. At a rate
      // such as 44100 it would be 705,600: 705 now and 600 carried, so the next frame gets 706 and
      // the sound does not drift from the clock.
      audio_carry += std::uint64_t{kSampleRate} * options.frame_ms;
      const std::uint64_t frames = audio_carry / 1000;
      audio_carry %= 1000;
      // Two floats for each sample-frame, left and right, so 768 of them take 1536 floats. The
      // mixer is given the count of sample-frames, not of floats.
      audio.assign(frames * 2, 0.0f);
      x.mix_audio(audio.data(), static_cast<std::uint32_t>(frames));
      if (auto appended = wav->append(audio); !appended) {
        run.fail(appended.error());
        // Dropping the writer stops further audio work and skips finish() below, so a broken file
        // is reported once and not at every frame.
        wav.reset();
      }
    }
    progress.update(f);
  }
  progress.clear();
  // Picks up what arrived after the last drain, such as results of the answers given there. These
  // events carry the last frame's number, and an exit among them still counts as closed by the
  // game.
  x.barrier(handle);
  run.drain_events();

  EngineInfo info{};
  x.info(handle, &info);
  if (options.png) {
    // Often nothing is newer here because the loop already copied this picture for the folder; the
    // kept frame is then written, and only a token of 0 means there is none.
    auto copied = copy_newest_frame(x, handle, frame);
    if (!copied) run.fail(copied.error());
    else if (frame.token == 0) run.fail("no frame was published");
    else run.write_png(frame, *options.png);
  }
  if (wav)
    if (auto finished = wav->finish(); !finished) run.fail(finished.error());
  if (options.state) {
    const std::optional<std::string> document = run.state_document();
    if (!document) run.fail("the engine gave no engine-state document");
    else if (!write_text_file(*options.state, *document)) run.fail(fmt::format("cannot write {}", *options.state));
  }
  // The frame count is that of the last frame begun, which is below the number asked for when the
  // game closes early. A fault takes precedence over a close in the final word.
  std::fprintf(out, "end: frames %llu, ticks %llu, last frame %llu, %ux%u, %s\n",
               static_cast<unsigned long long>(run.frame), static_cast<unsigned long long>(info.ticks_run),
               static_cast<unsigned long long>(info.last_frame_id), info.logical_width, info.logical_height,
               info.faulted ? "faulted" : (run.exit_requested || info.closing ? "closed by the game" : "running"));
  std::fflush(out);
  if (info.faulted || (step_error && stepped != HXMVK_OK)) {
    std::fprintf(err, "quillmere play: the session failed at %s\n",
                 step_error ? step_error->c_str() : "its end");
    return 1;
  }
  // A game that closes itself is a success; 1 here means an input or output noted through fail().
  return run.failed ? 1 : 0;
}

}  // namespace quillmere::play
