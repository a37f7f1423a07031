#pragma once
// The runtime's seams to its subsystems. Each subsystem the runtime calls is reached through one narrow
// interface, grouped by the subsystem that implements it; the runtime holds one of each in
// `RuntimeServices`, and the library's own set is `library_services` (runtime/src/library_services.hpp).
// Tests use recording fakes (quillmere-app/state/tests/recording_services.hpp).
//
// The game folder's service is real (GameFolderFiles): game identity, runtime profile and program files
// come from the game's own programs under the calling thread's file policy.
//
// Every method runs on the engine thread.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/sync/wake_signal.hpp"
#include "quillmere-audio/src/audio_output.hpp"
#include "quillmere-image/src/image_error.hpp"
#include "quillmere-render/src/font/glyph_font.hpp"
#include "quillmere-render/src/frame_item.hpp"
#include "quillmere-script/src/game_text.hpp"
#include "quillmere-app/state/src/draw_item.hpp"
#include "quillmere-app/state/src/game_id.hpp"
#include "quillmere-app/state/src/graph_records.hpp"
#include "quillmere-app/state/src/frame_steps.hpp"
#include "quillmere-app/state/src/movie_bytes.hpp"
#include "quillmere-app/state/src/sound_records.hpp"
#include "quillmere-app/state/src/text_records.hpp"
#include "quillmere-app/state/src/translation_state.hpp"
#include "quillmere-vm/src/native/runtime_host.hpp"
#include "quillmere-vm/src/threads/runtime_profile.hpp"

namespace quillmere::archive {
class ArchiveSet;
}

namespace quillmere::app {

// The runtime's one file state (the game folder, the archive set, the lookup caches and their
// generation, the file work of the running call); the files area defines it.
struct GameFileState;

struct AudioCommand;
struct RuntimeState;
struct ScenarioMessage;

// One queued host input: a kind byte and three 32-bit words, their meaning by kind (coordinates are
// logical frame points, stored as the bits of an f32): 0 pointer move (x, y), 1 primary press (x, y),
// 2 primary release (x, y), 3 wheel (delta), 5 key down (virtual-key code), 8 key up (code), 9 other
// button press (code, x, y), 10 other button release (code, x, y).
struct RuntimeInputRecord {
  std::uint8_t kind = 0;
  std::array<std::uint32_t, 3> words{};
  friend bool operator==(const RuntimeInputRecord&, const RuntimeInputRecord&) = default;
};

// The game identifier and where it came from ("system.arc:ipl._tp", or "fallback").
using GameIdentity = GameId;

// A path a script chose, made relative to a folder: backslashes become separators, and anything that
// could leave the folder lexically (a root, a drive such as "C:", a ".." component) or names no file
// (empty, or ending with a separator) gives none.
[[nodiscard]] std::optional<std::filesystem::path> path_inside_folder(std::string_view script_path);

// --- Game folder and file policy ---
class GameFolderService {
public:
  virtual ~GameFolderService() = default;
  // Whether a file policy is installed on the calling thread (the runtime runs in a hosted session).
  [[nodiscard]] virtual bool file_policy_installed() = 0;
  // The game identifier; never fails (falls back to kFallbackGameId).
  [[nodiscard]] virtual GameIdentity detect_game_id(const archive::ArchiveSet* archives) = 0;
  // The game's native runtime profile, from the bootstrap program's bytes.
  [[nodiscard]] virtual vm::RuntimeProfile load_title_program(const archive::ArchiveSet* archives,
                                                              std::span<const std::uint8_t> program) = 0;
  // A program file's bytes: under a file policy, loose copies of the game folder first; then the named
  // archive.
  [[nodiscard]] virtual std::expected<std::vector<std::uint8_t>, std::string> read_program_file(
      const archive::ArchiveSet* archives, std::string_view archive, std::string_view file) = 0;
};

// --- System calls and host capabilities (group 0x80, message boxes) ---
class SystemCallService {
public:
  virtual ~SystemCallService() = default;
  // `files` is the runtime's own: a call that changes files moves its generation, and every call adds
  // its file work there.
  [[nodiscard]] virtual vm::NativeCallResult dispatch_sys80(RuntimeState& runtime, GameFileState& files,
                                                            vm::NativeCall& call) = 0;
  virtual void show_message_box(RuntimeState& runtime, std::optional<std::string_view> title,
                                std::string_view text) = 0;
  // The host asks to close the window: true when the close may go ahead. The game's native close mode
  // decides; a close it intercepts reaches the script as native event code 2 instead.
  [[nodiscard]] virtual bool apply_wm_close_policy(RuntimeState& runtime, std::string_view platform) = 0;
};

// --- What the message windows read of the graph ---
struct TextLayerRecord;
// A window as the text code reads it: pixels unless named.
struct TextWindowGeometry {
  std::int32_t handle = 0;                     // the window's own handle
  std::array<std::int32_t, 4> valid_region{};  // left, top, right, bottom, inclusive: the text region
  std::int32_t line_spacing_percent = 0;       // 0..800
  std::int32_t message_variant = 0;            // 0 or 1
  std::int32_t depth = 100;
  float width = 0;                             // the full surface
  float origin_x = 0, origin_y = 0;            // its screen position along the anchor chain
  float opacity = 1;                           // its render opacity, 0..1
  std::optional<FloatRect> clip;               // its visible region intersected up the anchor chain
};

// --- Landscapes (the calls whose descriptor arrays the interpreter reads from VM memory) ---
// Each takes what the interpreter read; the error is the call's script error.
class LandscapeBridgeService {
public:
  virtual ~LandscapeBridgeService() = default;
  // (column, line) of the cell under the pointer, or none.
  [[nodiscard]] virtual std::expected<std::optional<std::pair<std::int32_t, std::int32_t>>, std::string>
  hit_test_landscape(RuntimeState& runtime, std::int32_t landscape, std::int32_t mode) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> configure_landscape_parts(
      RuntimeState& runtime, std::int32_t landscape, std::int32_t sheet,
      std::span<const std::array<std::int32_t, 5>> parts, std::int32_t part_spacing,
      std::span<const std::array<std::int32_t, 34>> pillars) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> configure_landscape_map(
      RuntimeState& runtime, std::int32_t landscape, std::int32_t width, std::int32_t height,
      std::span<const std::int32_t> values) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> configure_landscape_guides(
      RuntimeState& runtime, std::int32_t landscape, std::int32_t sheet,
      std::span<const std::array<std::int32_t, 5>> guides) = 0;
  // `cells` are (column, line) pairs.
  [[nodiscard]] virtual std::expected<void, std::string> set_landscape_cell_guides(
      RuntimeState& runtime, std::int32_t landscape, std::span<const std::pair<std::int32_t, std::int32_t>> cells,
      std::int32_t layer, std::int32_t guide, std::int32_t value) = 0;
  // The cell's priority word, none for an empty cell.
  [[nodiscard]] virtual std::expected<std::optional<std::int32_t>, std::string> landscape_cell_value(
      RuntimeState& runtime, std::int32_t landscape, std::int32_t line, std::int32_t column) = 0;
};

// --- Graph object model and graph calls (groups 0x90-0x92, graph controls) ---
// The graph operations the interpreter calls itself for the calls whose arguments lie in VM memory: plain
// values and byte buffers in and out, never a VM address. Failures are answers (statuses and error
// codes as each method says); only `decode_bitmap_buffer` and `start_spline_object_control` fail with a
// text.
class GraphBridgeService {
public:
  virtual ~GraphBridgeService() = default;
  // The bitmap's pixels in its native layout (format 0: RGB555, 1: B, G, R, 2: B, G, R, A, 3: grey);
  // none for no picture, a format above 3 or a capacity below the size.
  [[nodiscard]] virtual std::optional<std::vector<std::uint8_t>> bitmap_native_bytes(RuntimeState& runtime,
                                                                                     std::int32_t bitmap,
                                                                                     std::uint32_t capacity) = 0;
  // R in the low byte, then G, B, A; none outside the picture.
  [[nodiscard]] virtual std::optional<std::uint32_t> read_bitmap_pixel(RuntimeState& runtime, std::int32_t bitmap,
                                                                       std::int32_t x, std::int32_t y) = 0;
  // CompressedBG bytes (selector 0: version 1, 1: version 2 at quality `parameter`), or the error code.
  [[nodiscard]] virtual std::expected<std::vector<std::uint8_t>, std::int32_t> encode_bitmap_to_buffer(
      RuntimeState& runtime, std::int32_t bitmap, std::int32_t selector, std::int32_t parameter) = 0;
  // Keeps bytes that decode as a picture for the next load of (archive, resource).
  [[nodiscard]] virtual bool register_bg_resource_data(RuntimeState& runtime, std::string_view archive,
                                                       std::string_view resource,
                                                       std::span<const std::uint8_t> bytes) = 0;
  // Status -1 empty, 0 installed (or registered for bitmap -1), 1 undecodable, 2 not a CBG or raw image.
  [[nodiscard]] virtual std::expected<std::int32_t, std::string> decode_bitmap_buffer(
      RuntimeState& runtime, std::int32_t bitmap, std::string_view archive, std::string_view resource,
      std::span<const std::uint8_t> bytes, bool cache) = 0;
  virtual bool set_bitmap_aux_pair(RuntimeState& runtime, std::int32_t bitmap, std::int32_t x, std::int32_t y) = 0;
  [[nodiscard]] virtual std::optional<std::pair<std::int32_t, std::int32_t>> get_bitmap_aux_pair(
      RuntimeState& runtime, std::int32_t bitmap) = 0;
  // 1 to 4 words, or the status 255 (unknown object), 5 (unsupported property), 254 (bad index).
  [[nodiscard]] virtual std::expected<std::vector<std::int32_t>, std::int32_t> get_object_property(
      RuntimeState& runtime, std::int32_t object, std::int32_t property, std::int32_t index) = 0;
  virtual bool upload_map_tiles(RuntimeState& runtime, std::int32_t map, std::int32_t width, std::int32_t height,
                                std::span<const std::uint16_t> tiles) = 0;
  // The first bitmap of the table that does not exist (frames before it are kept), or none.
  [[nodiscard]] virtual std::optional<std::int32_t> configure_caret_frames(RuntimeState& runtime, std::int32_t value,
                                                                           std::int32_t count,
                                                                           std::span<const std::int32_t> bitmaps) = 0;
  [[nodiscard]] virtual vm::BitmapMoviePosition bitmap_movie_position(RuntimeState& runtime, std::int32_t bitmap) = 0;
  // Graph90_29 with its points read from VM memory (x, y, z in 16.16, one unused word).
  [[nodiscard]] virtual vm::NativeCallResult start_spline_object_control(
      RuntimeState& runtime, vm::NativeCall& call, std::span<const std::array<std::int32_t, 4>> points) = 0;
  // Icon input: Graph90_BC's six words and Graph90_BF's event; a handle that is no processor is answered
  // by the object-state or object-event poll.
  [[nodiscard]] virtual std::array<std::int32_t, 6> icon_input_state(RuntimeState& runtime, std::int32_t processor) = 0;
  [[nodiscard]] virtual IconInputEvent pop_icon_input_event(RuntimeState& runtime, std::int32_t processor) = 0;
  // Movies: a TF_Movie resource loaded (status 1 not found, 2 not a TF_Movie), attached (3 unknown, 7
  // attached already); a bitmap movie started ((status, duration)) and its position.
  [[nodiscard]] virtual std::expected<vm::OpenedMovie, std::int32_t> load_movie_resource(RuntimeState& runtime,
                                                                                        std::string_view archive,
                                                                                        std::string_view resource) = 0;
  [[nodiscard]] virtual std::expected<std::int32_t, std::int32_t> attach_movie_resource(RuntimeState& runtime,
                                                                                        std::int32_t source) = 0;
  [[nodiscard]] virtual std::pair<std::int32_t, std::int32_t> start_bitmap_movie(RuntimeState& runtime,
                                                                                 std::int32_t bitmap) = 0;
  [[nodiscard]] virtual std::optional<std::int32_t> movie_position(RuntimeState& runtime, std::int32_t bitmap) = 0;
  // A window's item-selection colours (none: the window's own drawing again); false for no window.
  [[nodiscard]] virtual bool set_item_selection_colours(RuntimeState& runtime, std::int32_t window,
                                                        const std::optional<std::array<std::int32_t, 16>>& colours) = 0;
};

class GraphService {
public:
  virtual ~GraphService() = default;
  // Every graph call the interpreter does not serve itself; never answers not handled. A call nobody
  // implements raises `unhandled_call`, the interpreter's flag it reads and clears after the call.
  [[nodiscard]] virtual vm::NativeCallResult dispatch_graph_call(RuntimeState& runtime, vm::NativeCall& call,
                                                                 bool& unhandled_call) = 0;
  // The same, told the host the call came from: the calls that save files write through its atomic
  // save (`RuntimeHost::write_file_bytes`). A service that writes no files answers as above.
  [[nodiscard]] virtual vm::NativeCallResult dispatch_hosted_graph_call(vm::RuntimeHost& host, RuntimeState& runtime,
                                                                        vm::NativeCall& call, bool& unhandled_call) {
    (void)host;
    return dispatch_graph_call(runtime, call, unhandled_call);
  }
  [[nodiscard]] virtual bool graph_control_active(RuntimeState& runtime, std::uint16_t id, std::uint8_t group) = 0;
  virtual void stop_screen_shake(RuntimeState& runtime) = 0;
  virtual void forward_object_callback(RuntimeState& runtime, std::uint64_t object, std::int32_t value) = 0;
  [[nodiscard]] virtual bool poll_native_object_control(RuntimeState& runtime, std::uint16_t id, std::uint8_t group,
                                                        std::uint64_t control, std::uint64_t object) = 0;
  virtual void cancel_native_graph_control(RuntimeState& runtime, std::uint16_t id, std::uint8_t group,
                                           std::uint64_t control, std::uint64_t object) = 0;
  // Takes the result of the control `control` (rate, end flag) and drops its bookkeeping.
  [[nodiscard]] virtual std::pair<std::int32_t, std::int32_t> native_object_control_results(
      RuntimeState& runtime, std::uint16_t id, std::uint8_t group, std::uint64_t control, std::uint64_t object) = 0;
  // The object's drawn position when the handle is known anywhere in the graph state.
  [[nodiscard]] virtual std::optional<std::pair<std::int32_t, std::int32_t>> object_position_if_known(
      RuntimeState& runtime, std::int32_t object) = 0;
  [[nodiscard]] virtual vm::GraphControlState graph_control_state(RuntimeState& runtime, std::uint16_t id,
                                                                  std::uint8_t group, std::uint64_t control) = 0;
  // Rebuilds every background object of class BackS for the current screen size and bitmaps.
  virtual void refresh_all_quad_backgrounds(RuntimeState& runtime) = 0;
  // Sets the object's enabled byte (node, enabled-flag map and display object).
  virtual void set_object_enabled(RuntimeState& runtime, std::int32_t handle, bool enabled) = 0;

  // What the message windows read and ask of the graph.
  // The record of the window (or bitmap node) with this handle; none when the node map has none.
  [[nodiscard]] virtual std::optional<TextWindowGeometry> text_window(RuntimeState& runtime, std::int32_t handle) = 0;
  // Whether a text layer is drawn this frame: shown, its owner drawn, placed or kept, with text; a
  // window-bound layer follows its window, the message layers the message UI, the others the title and
  // scenario switches.
  [[nodiscard]] virtual bool text_layer_visible(RuntimeState& runtime, const TextLayerRecord& layer) = 0;
  // A bitmap's picture or text changed: re-derives a node derived from it (the model keeps none).
  virtual void refresh_bitmap_node(RuntimeState& runtime, std::int32_t bitmap) = 0;
  // Gives the handle an object node of kind Sprite; with parent tag 1, under the parent object.
  virtual void attach_sprite_node(RuntimeState& runtime, std::int32_t handle, std::int32_t parent_tag,
                                  std::int32_t parent) = 0;
  // Removes the handle's object node and its draw-order entry; nothing when absent.
  virtual void remove_object_node(RuntimeState& runtime, std::int32_t handle) = 0;
  // What releasing a window asks of the graph model, for the window's handle as a bitmap number.
  // Releases the icon-input items drawn onto the number (their objects' images, nodes and text records).
  virtual void release_items_using_bitmap(RuntimeState& runtime, std::int32_t bitmap) = 0;
  // Detaches everything anchored to the number (windows, cached images, text records), keeping each
  // where it is on the screen.
  virtual void unbind_bitmap_from_objects(RuntimeState& runtime, std::int32_t bitmap) = 0;
  // What the per-frame graph update asks of the graph model.
  // Re-renders the object's VM-effect picture from its properties; nothing for an object without one.
  virtual void render_vm_effect_object(RuntimeState& runtime, std::int32_t handle) = 0;
  // Drops an ended motion's registration (its start time and input-interrupt record).
  virtual void unregister_object_motion(RuntimeState& runtime, std::uint64_t motion) = 0;
  // Sets the transparency (clamped to 0..256) of the object and its subtree, updating an alpha motion of
  // the object and the pictures that depend on it.
  virtual void set_object_alpha_tracked(RuntimeState& runtime, std::int32_t handle, std::int32_t transparency) = 0;
  // What the selection windows ask of the bitmaps and windows. A service without them answers "no
  // image" and "cannot draw".
  // A copy of the bitmap's current picture; none when it has none.
  [[nodiscard]] virtual std::optional<image::RgbaImage> bitmap_image(RuntimeState& runtime, std::int32_t bitmap) {
    (void)runtime;
    (void)bitmap;
    return std::nullopt;
  }
  // Draws the icons (x, y, bitmap, second word) into the window; false when it cannot.
  [[nodiscard]] virtual bool draw_icon_batch(RuntimeState& runtime, std::int32_t window,
                                             std::span<const std::array<std::int32_t, 4>> icons) {
    (void)runtime;
    (void)window;
    (void)icons;
    return false;
  }
  // Draws the source bitmap into the destination (a window or bitmap) at (x, y) with the blit mode and
  // its parameter; false when nothing was drawn.
  virtual bool blit_bitmap(RuntimeState& runtime, std::int32_t destination, std::int32_t source, std::int32_t x,
                           std::int32_t y, std::int32_t mode, std::int32_t parameter) {
    (void)runtime;
    (void)destination;
    (void)source;
    (void)x;
    (void)y;
    (void)mode;
    (void)parameter;
    return false;
  }
  // The operations of the interpreter's VM bridge; none where a service has none (the interpreter's
  // own answers then fail those calls naming the missing back end).
  [[nodiscard]] virtual GraphBridgeService* vm_bridge() { return nullptr; }
};

// --- GPU renderer and frame composition ---
// A point of the game's logical frame (the game's pixels).
struct FramePoint {
  float x = 0;
  float y = 0;
  friend bool operator==(const FramePoint&, const FramePoint&) = default;
};
// The last frame read back: RGBA rows top to bottom, a view valid until the next renderer operation.
struct RendererReadback {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t frame_id = 0;  // raised by every rendered frame
};
// A texture of the renderer as an upload or update gives it.
struct RendererTexture {
  std::uint64_t id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const RendererTexture&, const RendererTexture&) = default;
};
// The renderer held in the runtime's renderer slot, replaced whole on attach and after a device loss.
class OffscreenRenderer {
public:
  virtual ~OffscreenRenderer() = default;
  // Polls the device: true when it is lost, or its stored fault names a lost device or read-back.
  [[nodiscard]] virtual bool is_device_lost() = 0;
  // Polls the device and answers the stored GPU fault as the error.
  [[nodiscard]] virtual std::expected<void, std::string> check_gpu_fault() = 0;
  // A point of the host's surface (target pixels) as a logical frame point by the renderer's scale mode;
  // none when it falls outside the logical frame (the letterbox bars).
  [[nodiscard]] virtual std::optional<FramePoint> map_host_point(float x, float y) const = 0;
  // Follows the logical frame size (each side at least 1); a refused size is only logged.
  virtual void resize_offscreen_target(float logical_width, float logical_height) = 0;
  // Replaces the frame items; an equal list with no texture change leaves the frame unchanged.
  virtual void set_frame_items(std::vector<render::FrameItem> items) = 0;
  // Draws the items into the target and reads the pixels back, raising the frame id.
  [[nodiscard]] virtual std::expected<void, std::string> render_frame() = 0;
  // The last frame read back; none before the first.
  [[nodiscard]] virtual std::optional<RendererReadback> readback() const = 0;

  // Textures the frame items name: ids start at 1 in each renderer and are never reused. Upload and
  // update fail with the renderer's texture errors ("zero-sized texture", "texture RGBA size mismatch",
  // "texture ID space exhausted", a stored GPU fault).
  [[nodiscard]] virtual std::expected<RendererTexture, std::string> upload_texture(const image::RgbaImage& image) = 0;
  // Replaces the pixels behind `id`; the answer names the texture that now holds them.
  [[nodiscard]] virtual std::expected<RendererTexture, std::string> update_texture(std::uint64_t id,
                                                                                  const image::RgbaImage& image) = 0;
  // Unknown ids do nothing.
  virtual void release_texture(std::uint64_t id) = 0;
};
using RendererCreated = std::expected<std::unique_ptr<OffscreenRenderer>, std::string>;
// A renderer the GPU layer is still creating.
class PendingRendererCreation {
public:
  virtual ~PendingRendererCreation() = default;
  // The renderer or the creation's error once ready. Not ready: none, and `waker` is woken (from any
  // thread) when polling again may get further.
  [[nodiscard]] virtual std::optional<RendererCreated> poll(
      const std::shared_ptr<platform::sync::WakeSignal>& waker) = 0;
};
// What the renderer holds of one source image. The map belongs to the runtime and is emptied, without
// releasing anything, whenever the renderer is replaced: its ids named the old renderer's textures.
struct UploadedTexture {
  std::uint64_t id = 0;      // in the current renderer
  std::uint32_t width = 0;   // of the image as uploaded
  std::uint32_t height = 0;
  std::uint64_t revision = 0;  // the image store's revision of the name when uploaded or last updated
  friend bool operator==(const UploadedTexture&, const UploadedTexture&) = default;
};
using UploadedTextures = std::map<std::string, UploadedTexture, std::less<>>;  // by source image name, byte-wise
class RendererService {
public:
  virtual ~RendererService() = default;
  // Starts creating a renderer with a target of width x height (each 1..16384) on GPU back end
  // `backend` (0..2) that draws text runs with `text_font` (the session's store font); without one every
  // frame holding a text run fails.
  [[nodiscard]] virtual std::unique_ptr<PendingRendererCreation> create_offscreen_renderer(
      std::uint32_t width, std::uint32_t height, std::uint32_t backend, render::GlyphFontRef text_font) = 0;
  // The frame's items from the runtime's draw list: uploads, updates and releases textures by source
  // name. Fails with a frame budget's text (a skipped frame) or a texture error.
  [[nodiscard]] virtual std::expected<std::vector<render::FrameItem>, std::string> build_render_frame(
      OffscreenRenderer& renderer, RuntimeState& runtime, UploadedTextures& uploaded) = 0;
};

// --- Fonts and text shaping ---
class FontService {
public:
  virtual ~FontService() = default;
  [[nodiscard]] virtual bool font_slot_registered(RuntimeState& runtime, std::int32_t slot) = 0;
  // The face name (UTF-8) registered for font slot `slot`; none when the slot is not set.
  [[nodiscard]] virtual std::optional<std::string> find_font_slot(RuntimeState& runtime, std::int32_t slot) = 0;
  // A copy of `text` with every character of the runtime's substitution map replaced by its target.
  [[nodiscard]] virtual std::string apply_character_substitution(RuntimeState& runtime, std::string_view text) = 0;
  // The plain characters of a text with inline tags (engine text), the tags left out.
  [[nodiscard]] virtual std::string markup_plain_text(std::string_view text) = 0;

  // `text` with the line feeds of the Standard line-break style for `style` inserted, measured with the
  // CPU font; the `unbreakable` spans are never split.
  [[nodiscard]] virtual std::string insert_standard_line_breaks(RuntimeState& runtime, std::string_view text,
                                                                std::span<const RubySpan> unbreakable,
                                                                const TextState& style) = 0;
};

// --- Message windows and text drawing ---
// What the graph reads of a text layer of the message windows to tell whether it is visible.
inline constexpr std::int32_t kMessageTextLayer = 3000;
inline constexpr std::int32_t kMessageSecondTextLayer = 3001;
// The placement of a text child of a dual-bitmap sprite: shown with its owner, the sprite. The message
// windows' own layers use 0 to 2.
inline constexpr std::int32_t kTextPlacedOnOwner = 3;
struct TextLayerRecord {
  std::uint8_t shown = 0;             // 1: shown
  std::optional<std::int32_t> owner;  // the object the layer belongs to
  std::int32_t placement = 0;         // 0 unplaced, 1 bound to a window, kTextPlacedOnOwner, others placed otherwise
  bool keep_unplaced = false;         // an unplaced layer still counts
  bool has_text = false;              // the layer's text is not empty
  std::int32_t window = 0;            // the window handle of a window-bound layer
  std::int32_t layer_id = 0;          // kMessageTextLayer and kMessageSecondTextLayer are the message's own
  friend bool operator==(const TextLayerRecord&, const TextLayerRecord&) = default;
};

class MessageService {
public:
  virtual ~MessageService() = default;
  virtual void end_message_display(RuntimeState& runtime) = 0;
  [[nodiscard]] virtual bool message_reveal_running(RuntimeState& runtime) = 0;
  virtual void finish_message_reveal(RuntimeState& runtime) = 0;
  virtual void update_message_window(RuntimeState& runtime, std::uint32_t tick) = 0;
  [[nodiscard]] virtual vm::AutoAdvanceSettings auto_advance_settings(RuntimeState& runtime) = 0;
  [[nodiscard]] virtual std::int32_t text_spacing(RuntimeState& runtime) = 0;
  // Whether a bitmap text record is kept under the handle or bitmap number (such a handle is known to
  // the graph).
  [[nodiscard]] virtual bool has_bitmap_text_record(RuntimeState& runtime, std::int32_t handle) = 0;

  // The message reveal clock for one frame (`admitted_ms`: 0 for a frame past the clock-jump threshold),
  // then the flush of the message events into the runtime's event ring.
  virtual void step_message_reveal(RuntimeState& runtime, std::uint64_t admitted_ms) = 0;
  // Whether the message is still revealing or one of its inline events has not fired.
  [[nodiscard]] virtual bool message_still_revealing(RuntimeState& runtime) = 0;
  // Completes the current message's reveal (queues the inline events reached, refreshes the visible
  // text, flushes the events).
  virtual void advance_message_reveal(RuntimeState& runtime) = 0;
  // Registers the line-feed separated "base\\reading" records of a text call (engine text) as lasting
  // rubies; false at the first malformed record, the records before it staying registered.
  [[nodiscard]] virtual bool split_ruby_pair(RuntimeState& runtime, std::string_view records) = 0;
  // The text-substitution calls (engine text): no base (or an empty one) removes every entry, a base with
  // a reading registers or updates it, a base without one removes its entry.
  virtual void set_ruby_entry(RuntimeState& runtime, std::optional<std::string_view> base,
                              std::optional<std::string_view> reading) = 0;
  // Replaces the persistent ruby text style (an empty font name counts as none; -1 for a value not given).
  virtual void set_ruby_options(RuntimeState& runtime, std::optional<std::string_view> font_name,
                                const std::array<std::int32_t, 6>& values) = 0;
  // How many registered bases the text (engine text) holds, found as the markup applies them.
  [[nodiscard]] virtual std::int32_t count_ruby_matches(RuntimeState& runtime, std::string_view text) = 0;
  // The message road of the Graph message calls, which have made `window` the current message window.
  // Shows the message `text` (engine text, taken over) in the window, or defers it while dynamic
  // translation awaits the host's answer; never fails.
  virtual void submit_message_text(RuntimeState& runtime, std::string text, std::int32_t window) = 0;
  // The display-message procedure's settings for the message just submitted to `window`, from the
  // runtime's message settings; `flag` is the call's flag argument. The call then overwrites fields
  // with its own arguments before it hands the record to the interpreter.
  [[nodiscard]] virtual vm::MessageProcedureParams message_procedure_params(RuntimeState& runtime, std::uint8_t flag,
                                                                            std::int32_t window) = 0;
  // Puts a formatted text (engine text) into a window or text object at once, without a reveal or a
  // wait: a free message window takes it on the message road, anything else into its own text record.
  // An empty text displays nothing.
  virtual void display_message_text(RuntimeState& runtime, std::int32_t object, std::string_view text) = 0;
  // After the host changed the translation setting or delivered a translation: what is on screen is
  // shown again (the translated drawn text, the message, the selection's items).
  virtual void redisplay_translated_message(RuntimeState& runtime, const TranslationRedisplay& request) = 0;
  // Whether a script message is on screen.
  [[nodiscard]] virtual bool message_shown(RuntimeState& runtime) = 0;
  // The message UI is active: its window object is visible, or the skin layer shows history text, or a
  // message still reveals or holds unfired inline events.
  [[nodiscard]] virtual bool message_ui_active(RuntimeState& runtime) = 0;
  // Whether the message control button with that control id is enabled (the title images show its skin
  // only then).
  [[nodiscard]] virtual bool message_control_enabled(RuntimeState& runtime, std::int32_t control) = 0;
  // The image-store key of the picture a message control button shows for its state (normal, pointer
  // over, pressed or toggled on, disabled); none when `id` is not such a button or is a group member.
  [[nodiscard]] virtual std::optional<std::string> message_control_skin(RuntimeState& runtime, std::int32_t id) = 0;
  // Shows a title and a text in the history overlay.
  virtual void set_history_overlay_text(RuntimeState& runtime, std::string_view title, std::string_view text) = 0;
  // Shows the last backlog messages under the heading "LOG".
  virtual void show_history_overlay(RuntimeState& runtime) = 0;
  virtual void clear_history_overlay(RuntimeState& runtime) = 0;
  // Shows a scenario message in the message window with its skin and the runtime's message layout.
  virtual void setup_message_window_skin(RuntimeState& runtime, const ScenarioMessage& message) = 0;

  // What the bitmap registry asks of the text kept per bitmap number.
  // A bitmap number made anew: drops the number's cached text layout and glyph records (marking it
  // changed), its message text style and its message source text.
  virtual void forget_bitmap(RuntimeState& runtime, std::int32_t bitmap) = 0;
  // Removes the text-layer entry kept under the handle (with its object node), then the handle's text
  // children with theirs; nothing when there is none.
  virtual void remove_bitmap_text_record(RuntimeState& runtime, std::int32_t handle) = 0;
  // Every text record anchored to the bitmap: the anchor is cleared and `offset` is added to its position,
  // so the text stays where it was on the screen.
  virtual void unanchor_bitmap_text(RuntimeState& runtime, std::int32_t bitmap, FramePoint offset) = 0;
  // Carries the text records of `source` that lie in the rectangle (x, y, width, height) over to
  // `destination`, shifted by (-x, -y).
  virtual void transfer_bitmap_text(RuntimeState& runtime, std::int32_t source, std::int32_t destination,
                                    std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height) = 0;
  // A bitmap number whose pixels were replaced: drops only its cached text layout and glyph records
  // (marking it changed); its style and source text stay.
  virtual void clear_bitmap_text_caches(RuntimeState& runtime, std::int32_t bitmap) = 0;
  // The destination's text records become copies of the source's (removed when the source has none).
  virtual void copy_bitmap_text_records(RuntimeState& runtime, std::int32_t source, std::int32_t destination) = 0;

  // A blit of `source` onto `destination` at (dx, dy) carries the source's text along first: the copies
  // join the destination's text list, their opacity scaled by `opacity` / 128 (1 keeps it).
  virtual void copy_bitmap_text(RuntimeState& runtime, std::int32_t destination, std::int32_t source, std::int32_t dx,
                                std::int32_t dy, std::int32_t opacity) = 0;
  // The face of a font slot: the slot's registered font; for the standard-bank slots 0..3 without one, the
  // stock face of slot (n AND 1); none otherwise. A service without a font-slot table of its own answers
  // the stock faces alone (`stock_font_slot_face`).
  [[nodiscard]] virtual std::optional<std::string> font_slot_face(RuntimeState& runtime, std::int32_t slot);
  // What the dual-bitmap sprites ask of the text layers: a bitmap's text layers are the text records it
  // carries, and a sprite's text children are records of their own under child handles.
  // The bitmap's text layers in order (its text list, or its own record alone); empty without.
  [[nodiscard]] virtual std::vector<BitmapText> bitmap_text_layers(RuntimeState& runtime, std::int32_t bitmap) = 0;
  // The next handle of the descending child-handle counter (the text key counter), skipping handles that
  // have a text record; none once the counter has reached -2147483648 (it never wraps into other
  // families' handles).
  [[nodiscard]] virtual std::optional<std::int32_t> take_text_child_handle(RuntimeState& runtime) = 0;
  // Stores the layer under `child` as a text record drawn with its parent sprite and appends `child` to
  // `parent`'s text children, which the removal of `parent`'s text record takes along.
  virtual void add_text_child(RuntimeState& runtime, std::int32_t parent, std::int32_t child, BitmapText layer) = 0;
  // Removes only the text record kept under the handle itself (its node and children stay).
  virtual void remove_text_layer_entry(RuntimeState& runtime, std::int32_t handle) = 0;

  // What the window calls ask of the message windows, after their own checks.
  // Takes the window out of the whole runtime: its text state, window-map record, derived pictures and
  // node. False when the handle had no window record.
  virtual bool release_window(RuntimeState& runtime, std::int32_t window) = 0;
  // Draws what the window shows (its picture, the objects in it and its text) into a new picture of the
  // bitmap; true when one was installed.
  virtual bool render_window_to_bitmap(RuntimeState& runtime, std::int32_t window, std::int32_t bitmap) = 0;

  // Text drawn straight into a bitmap's pixels on the CPU.
  // Graph91 0x9C and 0x9D: checks the call's arguments (in call order; a 15th, the style mode, is not
  // read) and draws the text; the line count, or the call's script error.
  [[nodiscard]] virtual std::expected<std::int32_t, std::string> draw_text_native(
      RuntimeState& runtime, std::span<const vm::VmValue> arguments) = 0;
  // Lays the text out and draws it into the bitmap, the host's translation in its place when one is
  // known (otherwise a short text is kept for a redraw once its translation comes); none when the bitmap
  // has no picture or the picture could not be stored back.
  [[nodiscard]] virtual std::optional<CpuTextResult> draw_text_into_bitmap(RuntimeState& runtime,
                                                                           const CpuTextDraw& draw) = 0;
  // The window-text-to-bitmap call after its own checks: the window's text records, the message parked
  // for it and the current message shown in it, drawn whole onto the bitmap at (x, y) with the effect
  // mode and opacity (0..256); the number of records drawn (0: the bitmap is left as it was).
  virtual std::int32_t render_bitmap_text(RuntimeState& runtime, std::int32_t window, std::int32_t bitmap,
                                          std::int32_t x, std::int32_t y, std::int32_t mode,
                                          std::int32_t opacity) = 0;

  // What the Graph92 text-object and styled-text calls ask of the message windows, after their own checks.
  // Stores `colour` as the runtime's text colour; for a text (`text_length`, its bytes, not 0) also the
  // window's text colour (its low 24 bits) and its outline from `style` (mode, x percent, y percent,
  // 0xRRGGBB, concentration), disabled unless the mode is 1 or 2, both percents at most 100 and the
  // concentration at most 256.
  virtual void set_window_text_outline(RuntimeState& runtime, std::int32_t window, std::uint64_t text_length,
                                       std::int32_t colour, const std::array<std::int32_t, 5>& style) = 0;
  // Forgets everything text-related of a window or bitmap number: its parked message, styled page, text
  // list and record; its stored source text becomes empty.
  virtual void reset_bitmap_text(RuntimeState& runtime, std::int32_t window) = 0;
  // Empties the running message reveal (its target stays) and removes the message caret.
  virtual void reset_message_reveal(RuntimeState& runtime) = 0;
};
// The stock face standing in for the standard-bank slot `slot` (0..3): the runtime's stock face whose index
// is slot AND 1; none for other slots.
[[nodiscard]] std::optional<std::string> stock_font_slot_face(const RuntimeState& runtime, std::int32_t slot);

// --- Input, selection and title ---
// A scripted cursor motion: steps = max(1, updates per second x duration / 1000), interpolation 1 a
// cosine ease and anything else linear.
// The pointer as the hit tests see it: kind 1 means the position is valid; logical screen pixels.
struct PointerState {
  std::int32_t kind = 0;
  float x = 0, y = 0;
};
// One item or area a hit test considered: its order key and whether the pointer is over it.
struct KeyedHit {
  std::uint32_t key = 0;
  bool hit = false;
  friend bool operator==(const KeyedHit&, const KeyedHit&) = default;
};
// A graph object's size in pixels.
struct ObjectExtent {
  float width = 1.0f, height = 1.0f;
};
struct CursorMotion {
  std::int32_t target_x = 0;
  std::int32_t target_y = 0;
  std::int32_t interpolation = 0;
  std::int32_t duration_ms = 0;
  std::int32_t updates_per_second = 0;
  std::int32_t cancel_on_large_move = 0;
  friend bool operator==(const CursorMotion&, const CursorMotion&) = default;
};
class InputService {
public:
  virtual ~InputService() = default;
  [[nodiscard]] virtual std::int32_t input_event_bits(RuntimeState& runtime, std::uint32_t packed_scope) = 0;
  virtual void unregister_exact_input_scope(RuntimeState& runtime, std::uint32_t packed_scope) = 0;
  [[nodiscard]] virtual std::span<const vm::WindowMessage> window_message_log(RuntimeState& runtime) = 0;
  // The object-event poll of the legacy title controls: the waiting click tested against the controls
  // and the drawn objects; a hit whose id, owner or code (or drawn handle) equals `filter` (0: any) is
  // delivered (value id << 16 | code) and consumes the click; a miss keeps it.
  [[nodiscard]] virtual vm::ObjectEvent poll_object_event(RuntimeState& runtime, std::int32_t filter) = 0;
  [[nodiscard]] virtual std::optional<std::vector<vm::VmValue>> release_selection_hit_item(
      RuntimeState& runtime, std::uint64_t object, std::span<const vm::ProcedureCallback> callbacks,
      bool released) = 0;
  // Applies one queued host input to the script-visible input state (held and pressed codes, clicks,
  // knobs, icon input, blocking messages).
  virtual void route_runtime_input(RuntimeState& runtime, const RuntimeInputRecord& record) = 0;
  // Lets go of all held input: held, pressed and deferred codes, per-frame lists, latches and pressed
  // objects; a recorded pointer-button state is cleared and reported to the script as released.
  virtual void reset_held_input(RuntimeState& runtime) = 0;
  // Whether an input code is active (a held key or button, the composite codes 193-196; 197-215 never):
  // 0 when not, else a count that may carry the first-down flag 0x80000000.
  [[nodiscard]] virtual std::int32_t input_code_active(RuntimeState& runtime, std::int32_t code) = 0;
  // The input-event bits of a scope (class masks whose codes are active, 0x80 for the configured-input
  // gate, pointer-button bits over the scope's items); with `mark` a found event is recorded as taken.
  [[nodiscard]] virtual std::uint32_t scope_event_bits(RuntimeState& runtime, std::uint32_t scope,
                                                       std::uint32_t item_scope, bool mark) = 0;
  // Presses this frame of the codes of the input descriptors whose class mask meets `class_mask` (a
  // saturating sum; 0: none).
  [[nodiscard]] virtual std::uint64_t input_class_triggered(RuntimeState& runtime, std::uint32_t class_mask) = 0;
  // The input classes that advance a message (the runtime's configuration word).
  [[nodiscard]] virtual std::uint32_t message_input_classes(RuntimeState& runtime) = 0;
  // Whether items of the scope (icon-input and selection-window items) lie under the pointer inside the
  // logical screen.
  [[nodiscard]] virtual bool collect_live_input_items(RuntimeState& runtime, std::uint32_t scope,
                                                      FramePoint pointer) = 0;
  // Clears input descriptors, scopes, latched states and code sets.
  virtual void reset_input_configuration(RuntimeState& runtime) = 0;
  // Starts a scripted cursor motion from the pointer to the target.
  virtual void configure_cursor_motion(RuntimeState& runtime, const CursorMotion& motion) = 0;
  // Lets the legacy title-screen controls observe a program load.
  virtual void note_program_load_for_title(RuntimeState& runtime, std::string_view file) = 0;
  // Leaves the legacy title UI (its graph layers and controls) because the program `label` took over.
  virtual void depart_title_ui(RuntimeState& runtime, std::string_view label) = 0;
  // The user-control command's take of the waiting click (or press): a plain title control under it
  // whose id, owner or code equals `filter` (0: any) becomes the last control and the click is consumed.
  virtual void consume_user_control_event(RuntimeState& runtime, std::int32_t filter) = 0;
  // A graph call loaded a title image of the system archive: the title images are preloaded and the
  // title UI becomes active unless it has departed.
  virtual void title_image_loaded(RuntimeState& runtime) = 0;
  // Whether the frame draws the cached image `entry` of layer handle `handle`: the title-screen,
  // message-skin and caret rules and the staleness of its source bitmaps. Asked for every entry of
  // every frame.
  [[nodiscard]] virtual bool draw_item_visible(RuntimeState& runtime, ObjectHandle handle,
                                               const ObjectImageCacheEntry& entry) = 0;

  // One frame of the scripted cursor motion (`admitted_ms`: the frame's admitted time).
  virtual void step_cursor_motion(RuntimeState& runtime, std::uint32_t admitted_ms) = 0;
  // UserB0_05: the cursor hides after `timeout_ms` without input (0 or less: never; switching hiding off
  // shows an idle-hidden cursor again).
  virtual void set_cursor_idle_timeout(RuntimeState& runtime, std::int32_t timeout_ms) = 0;
  // The key (in the title control map) of the first enabled control with title byte 0 whose rectangle
  // holds the point, while the title controls are active; none otherwise.
  [[nodiscard]] virtual std::optional<std::int32_t> hit_test_title_controls(RuntimeState& runtime,
                                                                            FramePoint point) = 0;
  // A knob's drag ended without knob input in the frame. The end-of-drag event itself is queued by the
  // frame's click settling; this ends the knob's own drag state.
  virtual void end_knob_drag(RuntimeState& runtime, std::int32_t knob) = 0;
  // The image sweep's filter: the first image-store key after `after` (from the first key when empty)
  // that is not in `keep` and may be dropped; none when the keys are exhausted.
  [[nodiscard]] virtual std::optional<std::string> next_sweepable_image_name(
      RuntimeState& runtime, const std::set<std::string, std::less<>>& keep, std::string_view after) = 0;
  // Whether an active cooperating-procedure record has the object as its bound object (such a sprite
  // may not be released).
  [[nodiscard]] virtual bool cooperating_procedure_bound(RuntimeState& runtime, std::int32_t object) = 0;  // An object moved to (x, y) pixels: every knob whose base is that object takes the new base position;
  // objects that are no knob base are left alone.
  virtual void knob_base_moved(RuntimeState& runtime, std::int32_t object, float x, float y) = 0;

  // --- Knobs and pointer targets ---
  // The object's size: from its cached image, its other size records, or the first known bitmap of its
  // display object; (1, 1) when nothing is known. Never fails.
  [[nodiscard]] virtual ObjectExtent find_knob(RuntimeState& runtime, ObjectHandle object) = 0;
  // Stores each logical value that lies within its axis's limit (for a target of that size); true only
  // when both were stored.
  virtual bool knob_value_at(KnobObject& knob, std::int32_t x, std::int32_t y, float width, float height) = 0;
  // Places the knob's target at its base plus the offset of its logical value; nothing for a non-knob.
  virtual void knob_scroll_to(RuntimeState& runtime, ObjectHandle knob) = 0;
  // The object's rectangle on the screen; none when a flag of it is not 1 or it has no screen extent.
  [[nodiscard]] virtual std::optional<FloatRect> knob_under_pointer(RuntimeState& runtime, ObjectHandle object) = 0;
  // The object is under the pointer when the flag is true and the value non-zero.
  [[nodiscard]] virtual std::pair<bool, std::int32_t> resolve_pointer_target(RuntimeState& runtime,
                                                                            ObjectHandle object,
                                                                            const PointerState& pointer) = 0;
  // One entry per selection-window item considered; empty when the pointer lies outside the screen.
  [[nodiscard]] virtual std::vector<KeyedHit> selection_hits_at_pointer(RuntimeState& runtime,
                                                                       const PointerState& pointer) = 0;
  // The value the script last gave the input configuration reset; 0 turns the knob test off.
  [[nodiscard]] virtual std::int32_t input_configuration_flag(RuntimeState& runtime) = 0;

  // --- Icon-input processors (the processor map and the control-layer sets of the graph state) ---
  // Applies a layout to the processor (creating a record for an unknown handle): resets its state,
  // rebuilds its control layers and input region, mirrors title controls, refreshes hover and visuals.
  virtual void configure_icon_input_processor(RuntimeState& runtime, std::int32_t processor,
                                              IconInputLayout layout) = 0;
  // The layout-only calls: the window's own control layers.
  virtual void configure_surface_controls(RuntimeState& runtime, std::int32_t window, const IconInputLayout& layout) = 0;
  // Rewrites the processor's control layers whose visual changed.
  virtual void update_icon_input_visual_state(RuntimeState& runtime, std::int32_t processor) = 0;
  // Selects an item of a group (-1 clears); true when the selection changed.
  virtual bool icon_processor_select(RuntimeState& runtime, std::int32_t processor, std::int32_t group,
                                     std::int32_t item) = 0;
  virtual void icon_processor_refresh_group(RuntimeState& runtime, std::int32_t processor, std::int32_t group) = 0;
  // Records (group, item) with the state code `argument` ((-1, -1): none); false when the pair names no item.
  virtual bool icon_processor_move_selection(RuntimeState& runtime, std::int32_t processor, std::int32_t group,
                                             std::int32_t item, std::int32_t argument,
                                             const std::optional<IconItemHit>& hit) = 0;
  // The icon-input work of one graph frame, run right after the frame's pointer and hover steps: repeats
  // hotkey navigation whose key stays latched past its repeat deadline, applies the processors' key
  // navigation and pointer hit tests, and brings every processor's control layers up to date.
  virtual void update_icon_input_frame(RuntimeState& runtime) = 0;
  // Drains the command queues of the icon-input processors (once a graph frame, before the input chain).
  virtual void run_icon_input_commands(RuntimeState& runtime) = 0;
  // The input chain of one graph frame.
  virtual void run_input_chain(RuntimeState& runtime) = 0;
  // Traces the route of a processor's event the script took (`event6`: an activation) for the host's
  // input-trace lines. A service without such lines records nothing.
  virtual void record_input_route(RuntimeState& runtime, std::int32_t processor, const std::optional<IconItemHit>& hit,
                                  std::uint8_t press, std::uint8_t up, std::uint8_t event6) {
    (void)runtime;
    (void)processor;
    (void)hit;
    (void)press;
    (void)up;
    (void)event6;
  }
};

// --- Sound and movies (group 0xA0) ---
// The session's audio output (none in silent mode) and what its mixer says of a sound.
using audio::AudioOutput;
using audio::SoundPlaybackState;
// What became of one audio command: done, refused (the sound is not played; the text says why) or failed.
struct AudioCommandResult {
  enum class Kind : std::uint8_t { Done, Refused, Failed };
  Kind kind = Kind::Done;
  std::string text;
};
// What the sound entry (quillmere-app/system/src/group_entries.hpp) reads of a music channel.
struct MusicChannelState {
  std::uint8_t playing = 0;   // 1 while the channel plays
  bool clock_running = false;  // the position counts only while its clock runs
  double position_ms = 0;     // the playback clock, milliseconds
};
class SoundService {
public:
  virtual ~SoundService() = default;
  // The SoundA0 handler (`dispatch_sound_a0`): not handled for the numbers it does not implement. A sound
  // found nowhere is noted in the runtime's ring of missing resources.
  [[nodiscard]] virtual vm::NativeCallResult dispatch_sound_group(RuntimeState& runtime, GameFileState& files,
                                                                  vm::NativeCall& call) = 0;
  // The state of music channel `channel` (0..15).
  [[nodiscard]] virtual MusicChannelState music_channel_state(RuntimeState& runtime, std::uint32_t channel) = 0;
  // A sound handed over from VM memory for sound-effect channel `channel`: false (nothing changes) for a
  // channel not below the count or fewer than 64 bytes; otherwise the channel's record is replaced by a
  // copy of the bytes, its channel volume and fade level reset, and its channel stopped.
  [[nodiscard]] virtual bool register_se_memory(RuntimeState& runtime, std::uint32_t channel,
                                                std::span<const std::uint8_t> bytes, double decode_gain,
                                                double playback_rate) = 0;
  // Runs one queued command on the audio output; `platform` is the engine's platform word, which the log
  // events carry.
  [[nodiscard]] virtual AudioCommandResult run_audio_command(AudioOutput& output, AudioCommand& command,
                                                             std::string_view platform) = 0;
  // While a bitmap movie plays or a present is forced: moves the next-frame deadline past the present
  // clock and tells whether a new frame is due. Otherwise false.
  [[nodiscard]] virtual bool advance_frame_deadline(RuntimeState& runtime) = 0;
  // A bitmap number made anew: unlinks the number's movie record from its chain and drops it.
  virtual void forget_bitmap(RuntimeState& runtime, std::int32_t bitmap) = 0;
};

// --- Movies: bitmap movies and the global movie ---
// The records (`BitmapMovieRecord`) live in the sound state (quillmere-app/state/src/sound_records.hpp).
// Why a movie was not opened: the status the movie calls answer (2 not playable, 4 a bad key, name or
// file) and the reason, for the log.
struct MovieLoadRefusal {
  std::int32_t status = 2;
  std::string reason;
};
class MovieService {
public:
  virtual ~MovieService() = default;
  // The object's bitmap movie record, valid until the records change; none when it has none.
  [[nodiscard]] virtual BitmapMovieRecord* bitmap_movie_record(RuntimeState& runtime, std::int32_t handle) = 0;
  // Adds the object to the active movies, whose records the frame update advances.
  virtual void add_active_movie(RuntimeState& runtime, std::int32_t handle) = 0;

  // --- What the global-movie and TF_Movie calls ask (Graph90 0xF0..0xF7, Graph92 0xF0..0xF6) ---
  // Takes the handle out of the active movies (its record, if any, stays).
  virtual void remove_active_movie(RuntimeState& runtime, std::int32_t handle) = 0;
  // Clears the playing flag of every open bitmap movie.
  virtual void stop_all_bitmap_movies(RuntimeState& runtime) = 0;
  // Drops the key's movie record: 0 when one was removed, 1 when it had none or it is closed. Any key (the
  // global movie's too): the bitmap calls check their numbers first.
  [[nodiscard]] virtual std::int32_t release_bitmap_movie(RuntimeState& runtime, std::int32_t bitmap) = 0;
  // Stores the looping flag and the volume: 3 for a volume above 128 (checked first), 4 without a record,
  // 1 for a closed movie, else 0.
  [[nodiscard]] virtual std::int32_t set_bitmap_movie_loop_and_volume(RuntimeState& runtime, std::int32_t bitmap,
                                                                      bool looping, std::int32_t volume) = 0;
  // Moves the movie to min(max(position, 0), duration), raises its start counter, decodes the frame
  // there and restarts its frame timer: 4 without a record, 1 for a closed movie, else 0.
  [[nodiscard]] virtual std::int32_t seek_bitmap_movie(RuntimeState& runtime, std::int32_t bitmap,
                                                       std::int32_t position_ms) = 0;
  // The picture at time 0 of an open movie; none otherwise.
  [[nodiscard]] virtual std::optional<image::RgbaImage> bitmap_movie_first_frame(RuntimeState& runtime,
                                                                                 std::int32_t bitmap) = 0;
  // The picture size an open movie reports; none when it reports none.
  [[nodiscard]] virtual std::optional<BitmapSize> bitmap_movie_size(RuntimeState& runtime, std::int32_t bitmap) = 0;

  // --- What the bitmap-movie calls ask (Graph91 0xF0..0xF3, 0xF7) besides the above ---
  // Pauses or resumes the bitmap's movie: 1 without a record or for a closed movie, else 0 (the 0x3FFF
  // check is the caller's).
  [[nodiscard]] virtual std::int32_t bitmap_movie_status(RuntimeState& runtime, std::int32_t bitmap, bool paused) = 0;
};

// The prepared source of a mode-5 or mode-6 sprite: not needed (the bitmaps are drawn as they are),
// unsupported (nothing can be drawn), or a picture (reduced `level` times, widened by `x_offset` 16.16
// on each side, `waved` when the row wave was applied).
struct ProjectedSource {
  enum class Kind : std::uint8_t { NotNeeded, Unsupported, Image };
  Kind kind = Kind::Unsupported;
  image::RgbaImage image;
  std::uint32_t level = 0;
  std::int32_t x_offset = 0;
  std::uint8_t waved = 0;
};
// The effective perspective of a mode-6 sprite (its arguments with the numbered parameters and their
// movement at the fixed parameter's progress applied): the anchor in source pixels, the three angles in
// degrees and the scale (0x10000 = 1), all signed 16.16; `valid` is 0 for a sprite without a display object.
struct PerspectiveParams {
  std::uint8_t valid = 0;
  std::int32_t anchor_x = 0, anchor_y = 0;
  std::int32_t pitch = 0, heading = 0, bank = 0;
  std::int32_t scale_x = 0x10000, scale_y = 0x10000;
  friend bool operator==(const PerspectiveParams&, const PerspectiveParams&) = default;
};
// How a VM-effect picture is warped: the origin in pixels, the drawable (screen) size, whether the warp
// wraps around the edges and whether the alternative warp mode is on.
struct VectorMapWarp {
  std::int32_t origin_x = 0, origin_y = 0;
  std::uint32_t drawable_width = 0, drawable_height = 0;
  bool wrap = false;
  bool warp_mode = false;
};

// A Flash control to create: the bitmap it draws into, its size, the script's path and parameter texts
// and the SWF file's bytes.
struct FlashControlRequest {
  std::int32_t bitmap = 0;
  std::int32_t width = 0, height = 0;
  std::string path;
  std::string parameter;
  std::vector<std::uint8_t> swf;
};
// What capturing a Flash control gave: 0 done, 1 no control, 4 a number above 0x3FFF; the frame when one
// was rendered.
struct FlashCapture {
  std::int32_t status = 1;
  std::optional<image::RgbaImage> image;
};

// A sprite's perspective corners, pixels relative to the sprite's drawn position, in a draw item's corner
// order; mode 2 draws the sprite without them.
inline constexpr std::uint8_t kPerspectiveModeNoQuad = 2;
struct SpritePerspectiveQuad {
  std::array<FramePoint, 4> corners{};
  std::uint8_t mode = 0;
  friend bool operator==(const SpritePerspectiveQuad&, const SpritePerspectiveQuad&) = default;
};

// --- Effects, backgrounds and particles (the user groups 0xB0 and 0xC0) ---
// The user entry (quillmere-app/system/src/group_entries.hpp) offers every UserB0 and UserC0 call to
// the UserB0 handler first and, when it declines, to the UserC0 handler.
class EffectsService {
public:
  virtual ~EffectsService() = default;
  // Not handled for the calls it does not serve.
  [[nodiscard]] virtual vm::NativeCallResult user_b0_dispatch(RuntimeState& runtime, vm::NativeCall& call) = 0;
  // Particle and rain screens and spline creation and release; not handled for UserB0 calls and for the
  // numbers of no UserC0 call.
  [[nodiscard]] virtual vm::NativeCallResult user_c0_dispatch(RuntimeState& runtime, vm::NativeCall& call) = 0;
  // The base value the second frame table of particle screen `handle` is checked against; none when no
  // particle screen has the handle.
  [[nodiscard]] virtual std::optional<std::uint32_t> particle_screen_base(RuntimeState& runtime,
                                                                          std::int32_t handle) = 0;
  // Replaces the screen's two frame tables (the screen exists).
  virtual void set_particle_frame_tables(RuntimeState& runtime, std::int32_t handle, std::vector<std::uint32_t> first,
                                         std::vector<std::uint32_t> second) = 0;
  // Simulates the screen for the frame and renders it into its bitmap.
  virtual void update_particle_screen(RuntimeState& runtime, std::int32_t handle) = 0;
  // The offset the timed playback of the User calls moves every drawn position by, pixels; (0, 0) while
  // no playback has moved it.
  [[nodiscard]] virtual FramePoint playback_display_offset(RuntimeState& runtime) = 0;
  // The sprite's perspective record: four corners relative to its drawn position (top-left, bottom-left,
  // bottom-right, top-right) and its mode byte; none when the sprite has none.
  [[nodiscard]] virtual std::optional<SpritePerspectiveQuad> sprite_perspective_quad(RuntimeState& runtime,
                                                                                     std::int32_t handle) = 0;
  // The mask set-up of a masked sprite (the ten arguments of Graph90_5A in call order); the error is the
  // call's script error.
  [[nodiscard]] virtual std::expected<void, std::string> sprite_mask_call(RuntimeState& runtime,
                                                                          std::span<const std::int32_t> arguments) = 0;
  // Builds or refreshes the sprite-mask picture of the object, when it has one.
  virtual void build_sprite_mask(RuntimeState& runtime, std::int32_t handle) = 0;
  // A sprite changes mode: drops its sprite-mask, sprite-perspective and projected-source records.
  virtual void forget_sprite_mode_records(RuntimeState& runtime, std::int32_t sprite) = 0;
  // Renders the object's background effect, by its background class and effect settings, into
  // "runtime:background-effect:{handle}"; nothing for an object without one. Runs after every position or
  // transparency change of such a background.
  virtual void render_background_effect(RuntimeState& runtime, std::int32_t handle) = 0;
  // Checks and builds the effect of the current background object for Graph90 0x44..0x4A (the call's
  // integer arguments in call order, possibly fewer than it takes; for 0x44 the frame count, 0 and the
  // alpha, with the frame bitmaps the interpreter read from VM memory in `frames`, empty for the others);
  // the error is the call's script error.
  [[nodiscard]] virtual std::expected<void, std::string> background_effect_call(
      RuntimeState& runtime, std::uint16_t number, std::span<const std::int32_t> arguments,
      std::span<const std::int32_t> frames) = 0;
  // Recomposes the eight layers of the multi-layer background into their runtime images.
  virtual void render_backml_layers(RuntimeState& runtime) = 0;
  // Re-renders the effector of the handle, when it is one, after a parameter or its transparency changed.
  virtual void update_effector(RuntimeState& runtime, std::int32_t handle) = 0;
  // The effector configurations Graph91 0x65..0x69 (the call's integers in call order, the effector
  // first): checks them (priority, effect level, gradient type, vector-map bitmaps, distance and the like)
  // and configures the effector; the error is the call's script error.
  [[nodiscard]] virtual std::expected<void, std::string> create_effector(RuntimeState& runtime, std::uint16_t number,
                                                                         std::span<const std::int32_t> arguments) = 0;
  // Flash controls, one per bitmap number, each a SWF player drawing off screen.
  // Creates the control from the SWF's bytes: 0 created, otherwise the status the script gets.
  [[nodiscard]] virtual std::int32_t create_flash_control(RuntimeState& runtime, const FlashControlRequest& request) = 0;
  // Starts the control's player: 0 started, 1 no control under the number, 2 its start failed now or
  // before (a failed control stays failed and its player is not touched again).
  [[nodiscard]] virtual std::int32_t start_flash_control(RuntimeState& runtime, std::int32_t bitmap) = 0;
  // Renders the control's frame and removes the control: its status and, when it rendered, the picture.
  [[nodiscard]] virtual FlashCapture capture_flash_control(RuntimeState& runtime, std::int32_t bitmap) = 0;
  // A destroyed graph object: drops its projected-source, sprite-perspective, sprite-filter, map-filter
  // set-up, map-filter call, effector render and landscape-cell records. Answers the handles the
  // landscape-cell record held, whose cached images and display objects the graph then removes.
  [[nodiscard]] virtual std::vector<std::int32_t> forget_object(RuntimeState& runtime, std::int32_t handle) = 0;

  // The effect map store (vector maps and distance maps by bitmap number, `GraphState::vector_maps` and
  // `displacement_maps`); every change advances its generation (`effect_map_generation`) first. A
  // distance map is the displacement map of a format-4 bitmap; a vector map is a format-6 bitmap's.
  // A bitmap number made anew or released: drops the number's vector map and distance map (the store's
  // side records of the bitmap).
  virtual void forget_bitmap(RuntimeState& runtime, std::int32_t bitmap) = 0;
  // A zeroed vector map (three 16-bit values per cell) or distance map (displacement map: two) of width x
  // height cells under the number, replacing any it had; a size past the bitmap limits makes none.
  virtual void create_vector_map(RuntimeState& runtime, std::int32_t bitmap, std::uint32_t width,
                                 std::uint32_t height) = 0;
  virtual void create_distance_map(RuntimeState& runtime, std::int32_t bitmap, std::uint32_t width,
                                   std::uint32_t height) = 0;
  // Zeroes every cell of the number's vector map or distance map, keeping its size; nothing without one.
  virtual void clear_vector_map(RuntimeState& runtime, std::int32_t bitmap) = 0;
  // Copies the cells of the source's map into the destination's at (dx, dy), clipped.
  virtual void copy_vector_map_block(RuntimeState& runtime, std::int32_t destination, std::int32_t source,
                                     std::int32_t dx, std::int32_t dy) = 0;
  // Fills the destination displacement map of a Graph91 map generator (0x10..0x17) with the call's
  // pattern; `popped` are the call's arguments as they came off its list (the last first), the
  // destination bitmap the last of them, so the service reverses them into call order. The caller has
  // checked that the destination is a format-4 bitmap: its map is the one `create_distance_map` makes (a
  // displacement map and a distance map are one record under two names).
  virtual void generate_vector_map_pattern(RuntimeState& runtime, std::uint16_t number,
                                           std::span<const vm::VmValue> popped) = 0;

  // Effect movies. Creates the key's movie record (packet index, decoder, frame buffers, duration) from
  // the movie's bytes, which the record keeps, replacing any record the key had; the refusal says why it
  // cannot be played.
  [[nodiscard]] virtual std::expected<void, MovieLoadRefusal> load_effect_movie(RuntimeState& runtime,
                                                                                std::int32_t handle,
                                                                                std::string_view archive,
                                                                                std::string_view entry,
                                                                                MovieBytes bytes) = 0;
  // Replaces the record's decoder with a fresh one, so decoding restarts at the first frame.
  virtual void reset_effect_movie_decoder(BitmapMovieRecord& record) = 0;

  // What the per-frame graph update asks of the effects.
  // The handles (ascending) of the effect records the frame refreshes one by one: the map-filter set-ups,
  // the sprite masks or the background effects.
  enum class FrameRecords : std::uint8_t { MapFilters, SpriteMasks, BackgroundEffects };
  [[nodiscard]] virtual std::vector<std::int32_t> frame_record_handles(RuntimeState& runtime,
                                                                       FrameRecords records) = 0;
  // Re-derives the perspective and transition pictures of the sprites (a stale derived-sprite record).
  virtual void update_sprite_perspective_targets(RuntimeState& runtime, std::span<const std::int32_t> targets) = 0;
  // Ticks the SWF players of the started Flash controls by `elapsed_ms` (never 0).
  virtual void tick_flash_controls(RuntimeState& runtime, std::int64_t elapsed_ms) = 0;
  // Advances the user-group timed playback, restarting or looping it as configured.
  virtual void tick_user_playback(RuntimeState& runtime, std::int64_t elapsed_ms) = 0;
  // Simulates every particle screen for the frame and renders it.
  virtual void update_particle_screens(RuntimeState& runtime) = 0;
  // Advances the playing effect movies by the frame's `elapsed_ms`, publishes their new frames and keeps
  // their sounds in step.
  virtual void advance_effect_movies(RuntimeState& runtime, std::int64_t elapsed_ms) = 0;

  // The destination's vector map and distance map become copies of the source's (each removed when the
  // source has none): the bitmap's side records cloned with it. The generation advances once.
  virtual void clone_bitmap_maps(RuntimeState& runtime, std::int32_t destination, std::int32_t source) = 0;
  // The vector-map generators of Graph92 0x10 and 0x11 (the caller checked that the bitmap is a vector map
  // of a non-zero size and the mode). Radial, mode 0 or 1: directions away from the centre (pixels) and
  // four times the distance modulo the period. Coordinates, mode 0..3: a row, column or combined pattern.
  virtual void fill_radial_vector_map(RuntimeState& runtime, std::int32_t bitmap, std::int32_t mode,
                                      std::int32_t centre_x, std::int32_t centre_y, std::int32_t period) = 0;
  virtual void fill_vector_map_coordinates(RuntimeState& runtime, std::int32_t bitmap, std::int32_t mode) = 0;
  // The halo of Graph92 0x1B: a picture 16 pixels wider and higher than `image`, white where opaque pixels
  // of the image lie within `width` (at most 8) pixels, as strong as their coverage, and clear where the
  // image itself is opaque.
  [[nodiscard]] virtual image::RgbaImage outline_alpha_mask(const image::RgbaImage& image, std::int32_t width) = 0;

  // The bitmap synthesis and composition kernels (Graph90 0x19..0x1D, Graph92 0x1A): checks the
  // bitmaps and maps the arguments (in call order) name, then runs the kernel; the error is the call's
  // script error.
  [[nodiscard]] virtual std::expected<void, std::string> bitmap_transform_call(
      RuntimeState& runtime, std::uint8_t group, std::uint16_t number, std::span<const std::int32_t> arguments) = 0;
  // Brings the sprite-filter and map-filter layers up to date (before a screen capture).
  virtual void apply_sprite_filter(RuntimeState& runtime) = 0;
  virtual void render_map_filters(RuntimeState& runtime) = 0;
  // The filter configurations Graph90 0x65 (filter, colour, strength, priority) and 0x66 (filter, mode,
  // colour, mask, mask shift, strength, priority), arguments in call order: checks them, stores the filter
  // and renders it; the error is the call's script error.
  [[nodiscard]] virtual std::expected<void, std::string> map_filter_call(RuntimeState& runtime, std::uint16_t number,
                                                                         std::span<const std::int32_t> arguments) = 0;
  // Brings the map's picture up to date from its grid record (`GraphState::filter_map_objects`: the dirty
  // cells redrawn from the tile bitmap, the viewport cut out) and registers its layer. Runs after every
  // successful map grid call.
  virtual void setup_map_filter(RuntimeState& runtime, std::int32_t map) = 0;
  // The general perspective transform of one source picture into a destination picture (the mapping
  // set up from the source size and the sixteen parameters, its destination rows, then the bilinear
  // blit with the two sampling parameters). Formats are the bitmaps' codes. True when the destination
  // changed.
  [[nodiscard]] virtual bool perspective_blit(RuntimeState& runtime, image::RgbaImage& destination,
                                              std::uint32_t destination_format, const image::RgbaImage& source,
                                              std::uint32_t source_format, std::span<const std::int32_t, 16> parameters,
                                              std::int32_t first_sampling, std::int32_t second_sampling) = 0;

  // Sprite projection (modes 5 and 6).
  // The sprite's prepared source for the projection scale (16.16) with the secondary (-1: none) mixed in at
  // the transition (0..256); `mode5` allows the not-needed answer.
  [[nodiscard]] virtual ProjectedSource render_projected_source(RuntimeState& runtime, std::int32_t sprite,
                                                                std::int32_t primary, std::int32_t secondary,
                                                                std::int32_t transition, std::uint32_t scale,
                                                                bool mode5) = 0;
  // Brings the sprite's reduced source copies up to date for the rectangle (x, y, width, height) of its bitmaps.
  virtual void projected_source_call(RuntimeState& runtime, std::int32_t sprite,
                                     std::array<std::int32_t, 4> rectangle) = 0;
  // Drops the sprite's projected-source record, or its sprite-perspective record.
  virtual void forget_projected_source(RuntimeState& runtime, std::int32_t sprite) = 0;
  virtual void forget_sprite_perspective(RuntimeState& runtime, std::int32_t sprite) = 0;
  // Builds or refreshes the projected picture of a mode-6 sprite from its twenty Graph90_5D arguments (its
  // perspective record, "mode6-transition-current", "mode6-projected-width" and "-height"); false when
  // nothing could be drawn.
  virtual bool update_sprite_perspective(RuntimeState& runtime, std::span<const std::int32_t> arguments) = 0;
  // The perspective of a mode-6 sprite from its stored Graph90_5D arguments.
  [[nodiscard]] virtual PerspectiveParams read_perspective_params(RuntimeState& runtime,
                                                                  std::span<const std::int32_t> arguments) = 0;

  // VM-effect objects.
  // The 4 x `count` wave weights (signed 16-bit values) of VM wave slot `slot` (0..7 of
  // `GraphState::vm_wave_slots`, not a VM address) at `phase`, scaled by `amplitude` (a level, 256 = 1);
  // none when the slot has no table, the count is below 1 or the window runs past the table.
  [[nodiscard]] virtual std::optional<std::vector<std::uint16_t>> read_vector_map_cells(
      RuntimeState& runtime, std::int32_t count, std::int32_t slot, std::int32_t phase, std::int32_t amplitude) = 0;
  // The source warped through the auxiliary bitmap's vector map, each cell's direction weighted by the
  // cell of its phase, read from `warp.origin`, wrapping around the picture with `warp.wrap` and bilinear
  // with `warp.warp_mode`. The result is min(map size, drawable size); none without a vector map or for
  // an empty source.
  [[nodiscard]] virtual std::optional<image::RgbaImage> apply_vector_map(RuntimeState& runtime,
                                                                         std::int32_t auxiliary_bitmap,
                                                                         const image::RgbaImage& source,
                                                                         std::span<const std::uint16_t> cells,
                                                                         const VectorMapWarp& warp) = 0;
};

// --- CPU text renderers: text drawn straight into a bitmap's picture ---
// One glyph picture and where its top-left corner goes in the destination picture, pixels.
struct PlacedGlyph {
  image::RgbaImage image;
  std::int32_t x = 0, y = 0;
};
// What a renderer drew: the glyphs in drawing order and its measure (the largest line advance in pixels,
// or the number of lines, at least 1, for a wrapped text).
struct GlyphRun {
  std::vector<PlacedGlyph> glyphs;
  std::int32_t measure = 0;
};
// The glyph-run renderer's text and settings. Heights up to 1024 pixels; colour 0xRRGGBB.
struct GlyphRunText {
  std::string_view text;
  std::int32_t x = 0, y = 0;
  std::int32_t height = 0;
  std::int32_t width_percent = 100;
  bool bold = false;
  std::int32_t spacing = 0;  // extra pixels between characters
  std::uint32_t colour = 0;
  bool wrap = false;
  std::int32_t line_pitch = 0;  // extra pixels between lines (the styled cells take it in percent)
  BitmapSize destination;       // the picture drawn into
};
// The styled cell renderer's: the same settings with a bold and a proportional flag of their own.
struct StyledCellsText {
  std::string_view text;  // the game's bytes of the text (decode_game_text)
  script::TextEncoding encoding = script::TextEncoding::ShiftJis;
  std::int32_t x = 0, y = 0;
  std::int32_t height = 0;
  std::int32_t width_percent = 100;
  bool bold = false;
  bool proportional = false;
  std::uint32_t colour = 0;
  bool wrap = false;
  std::int32_t line_pitch = 0;
  BitmapSize destination;
};
// The direct cell renderer's: one size, one style flag and the character spacing.
struct DirectCellsText {
  std::string_view text;  // the game's bytes of the text (decode_game_text)
  script::TextEncoding encoding = script::TextEncoding::ShiftJis;
  std::int32_t x = 0, y = 0;
  std::int32_t size = 0;
  bool style = false;
  std::int32_t spacing = 0;
  std::uint32_t colour = 0;
  BitmapSize destination;
};

// --- CPU raster, blending and snapshots: the outcome of a host call (quillmere-app/raster) ---
class RasterService {
public:
  virtual ~RasterService() = default;
  // Takes the first recorded CPU raster error, or none.
  [[nodiscard]] virtual std::optional<std::string> take_cpu_raster_error() = 0;
  // A zeroed CPU raster of width x height; none when a side exceeds 16384, the picture exceeds the CPU
  // raster budget or it cannot be allocated (the failure is recorded for the host step).
  [[nodiscard]] virtual std::optional<image::RgbaImage> new_rgba_raster(std::uint32_t width, std::uint32_t height) = 0;
  // Reads and clears the flag that a character was missing from the CPU font.
  [[nodiscard]] virtual bool take_missing_glyph_flag() = 0;
  // Takes the characters the CPU font lacked, as code points.
  [[nodiscard]] virtual std::vector<char32_t> take_missing_glyphs() = 0;
  // A destroyed graph object (or one of its layers): drops every running animation control of the handle.
  virtual void forget_object(RuntimeState& runtime, std::int32_t handle) = 0;
  // The current scene composed on the CPU at the logical screen size (`DisplayState::screen_size`) onto
  // opaque black: the whole draw list, or with a limit only what lies up to that priority, then the text
  // layers when `include_text` is set (and QUILLMERE_SNAPSHOT_HIDE_TEXT is absent), then the movie frame
  // when not limited. A raster that cannot be allocated gives the empty 0 x 0 picture, never nothing.
  [[nodiscard]] virtual image::RgbaImage render_scene_cpu(RuntimeState& runtime,
                                                          std::optional<std::uint32_t> priority_limit,
                                                          bool include_text) = 0;
  // Draws one draw-list entry into a CPU raster as the GPU draws its quad: without corners and with a
  // rotation of exactly 0 through `transform_blit_kernel` (nearest, whatever `linear_filter` says);
  // rotated or cornered entries pixel by pixel, mapped back into the source (nearest, or bilinear with
  // `linear_filter`). A raster or source that fails the CPU raster check draws nothing and records why.
  virtual void draw_bitmap_transformed(image::RgbaImage& destination, const image::RgbaImage& source,
                                       const DrawItem& item) = 0;
  // Nearest-sampled blit of `source_rect` (a rectangle reaching outside the source repeats its edge
  // pixels) into `dest_rect`, clipped to the raster and the clip, each pixel blended by `blend_kind` at
  // `opacity` (above 1 acts as 1); with `ignore_source_alpha` every source pixel counts as opaque.
  virtual void transform_blit_kernel(image::RgbaImage& destination, const image::RgbaImage& source,
                                     std::uint32_t blend_kind, const BlitClip& clip, bool ignore_source_alpha,
                                     FloatRect dest_rect, FloatRect source_rect, float opacity) = 0;

  // The text renderers of the bitmap text calls, on the engine thread's CPU font. Whether a text takes the
  // glyph-run path (else a cell renderer draws its decoded form).
  [[nodiscard]] virtual bool cpu_text_renderable(std::string_view text, script::TextEncoding encoding) = 0;
  // The game's bytes of an engine text, as the cell renderers read them. Script texts arrive from the VM
  // as engine text already: only the cell renderers want them back in the game's encoding.
  [[nodiscard]] virtual std::string decode_game_text(std::string_view text, script::TextEncoding encoding) = 0;
  [[nodiscard]] virtual GlyphRun draw_glyph_run_cpu(const GlyphRunText& text) = 0;
  [[nodiscard]] virtual GlyphRun draw_styled_text_cells(const StyledCellsText& text) = 0;
  [[nodiscard]] virtual GlyphRun draw_direct_text_cells(const DirectCellsText& text) = 0;
  // Draws a text record as one styled block into `destination` with the CPU font: its lines, wrapping,
  // style runs, shadow or glow and ruby readings (the ruby boxes come from the record and the layout).
  // `destination_format` 1 keeps the destination's alpha bytes (an opaque raster such as the scene
  // capture); 2 is a transparent canvas whose alpha the text raises. Failures are recorded for the host
  // step (take_cpu_raster_error); without a CPU font placeholder boxes keep the text's extent visible.
  virtual void draw_text_block_cpu(image::RgbaImage& destination, std::uint32_t destination_format,
                                   const BitmapText& block, const TextBlockLayout& layout, const BlockShadow& shadow,
                                   const ClipRect& clip) = 0;

  // The animation arithmetic of the per-frame graph update.
  // (motion id, object) of every active motion record, in list order.
  [[nodiscard]] virtual std::vector<std::pair<std::uint64_t, std::int32_t>> collect_active_motions(
      const RuntimeState& runtime) = 0;
  // The eased progress 0..65536 of `progress` (1/2^24 units, clamped to 0..2^24) by the easing curve id.
  [[nodiscard]] virtual std::int32_t ease_progress(std::int32_t ease, std::int32_t progress) = 0;
  // The curve's value at x (clamped to 0..1).
  [[nodiscard]] virtual float sample_animation_curve(const AnimationCurve& curve, float x) = 0;
};

// --- Scenario player ---
// What one frame of the scenario VM asks for, in the order of the action's tag. Frames are 16 ms units.
struct ScenarioSound {
  std::string name;
};
struct ScenarioBgm {
  std::string name;
};
struct ScenarioSprite {
  std::string name;
  std::optional<std::int32_t> slot, x, z;
  std::optional<float> opacity;
  std::optional<std::string> body_layer;  // the accessory layer put first on a character
  std::uint32_t frames = 1;               // the fade-in
};
struct ScenarioSlotTransform {
  std::optional<std::int32_t> x, y;
  std::optional<float> opacity;
  std::int32_t slot = 0;
  std::uint32_t frames = 1;
};
struct ScenarioSlotHide {
  std::optional<std::int32_t> slot;  // none: the scene's sprites as a whole
  std::uint32_t frames = 1;
};
struct ScenarioMessage {
  std::string text;
  std::optional<std::string> speaker;
};
struct ScenarioWaitFrames {
  std::uint32_t frames = 0;
};
struct ScenarioWaitInput {};
struct ScenarioClearSprites {};
struct ScenarioTransfer {
  std::string file;
  std::optional<std::string> symbol;  // the entry symbol
  bool transfer = false;
};
using ScenarioAction = std::variant<ScenarioSound, ScenarioBgm, ScenarioSprite, ScenarioSlotTransform, ScenarioSlotHide,
                                    ScenarioMessage, ScenarioWaitFrames, ScenarioWaitInput, ScenarioClearSprites,
                                    ScenarioTransfer>;
// One frame of the scenario VM: the action it returns, and whether it consumed the latched click.
struct ScenarioRun {
  std::optional<ScenarioAction> action;
  bool consumed_input = false;
};
class ScenarioService {
public:
  virtual ~ScenarioService() = default;
  // Whether a scenario program is installed.
  [[nodiscard]] virtual bool scenario_player_present(RuntimeState& runtime) = 0;
  // Whether scenario playback has started.
  [[nodiscard]] virtual bool scenario_playback_active(RuntimeState& runtime) = 0;
  // Runs the scenario VM for one frame (the player is present); `latched_input`: a click waits for it.
  [[nodiscard]] virtual ScenarioRun run_scenario_vm(RuntimeState& runtime, bool latched_input) = 0;
  // The appliers of the actions.
  // Finds the sound in the archive set, reads it and queues it on the audio command queue.
  virtual void queue_scenario_audio(RuntimeState& runtime, std::string_view name) = 0;
  virtual void show_scenario_sprite(RuntimeState& runtime, const ScenarioSprite& sprite) = 0;
  virtual void transform_scenario_slot(RuntimeState& runtime, const ScenarioSlotTransform& transform) = 0;
  virtual void hide_scenario_slot(RuntimeState& runtime, const ScenarioSlotHide& hide) = 0;
  virtual void clear_scenario_sprites(RuntimeState& runtime) = 0;
  // Queues a scenario script file to continue with.
  virtual void append_scenario_script(RuntimeState& runtime, std::string_view file) = 0;
  // Starts playback of the compiled scenario `bytes` (the game's main program, read from `archive` as
  // `file`); at most once per runtime, and not at all when the bytes hold no playable script.
  virtual void start_scenario_playback(RuntimeState& runtime, std::string_view archive, std::string_view file,
                                       std::span<const std::uint8_t> bytes) = 0;
  // Starts the scenario playback that a program load parked, or drops it once playback has started
  // (the title UI's departure calls it).
  virtual void start_deferred_scenario_playback(RuntimeState& runtime) = 0;
  // What the scenario message window asks of the player.
  // Whether the scenario VM waits for the player's input.
  [[nodiscard]] virtual bool scenario_awaits_input(RuntimeState& runtime) = 0;
  // Takes the handle out of the scene's sprites (those the player clears), as the message window's own
  // layers are not scene sprites; nothing when it is not one.
  virtual void forget_scene_sprite(RuntimeState& runtime, std::int32_t handle) = 0;
};

// One of each, held by the engine runtime and kept across restarts. Shared so that a test (or the
// session) can keep a handle on the implementation it handed in.
struct RuntimeServices {
  std::shared_ptr<GameFolderService> game_folder;
  std::shared_ptr<SystemCallService> system;
  std::shared_ptr<GraphService> graph;
  std::shared_ptr<RendererService> renderer;
  std::shared_ptr<FontService> fonts;
  std::shared_ptr<MessageService> messages;
  std::shared_ptr<InputService> input;
  std::shared_ptr<SoundService> sound;
  std::shared_ptr<EffectsService> effects;
  std::shared_ptr<RasterService> raster;
  std::shared_ptr<ScenarioService> scenario;
  // Steps that do nothing unless a test or a subsystem's work puts its own here.
  std::shared_ptr<FrameStepService> frame_steps = std::make_shared<FrameStepService>();
  std::shared_ptr<MovieService> movies;
  // None: the interpreter's landscape calls fail naming the missing back end.
  std::shared_ptr<LandscapeBridgeService> landscapes;
};

}  // namespace quillmere::app
