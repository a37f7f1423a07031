#pragma once
// The graph object model's records, as the runtime state holds them: the object table with its tree and
// draw order, display objects with their property and parameter maps, and every per-object and
// per-bitmap map of the graph model. These are plain records; the operations on them live in the graph
// area (quillmere-app/graph/src/model/), which sits above this bottom layer. Maps of other owners (text
// records and layers, title and cooperating-procedure records, the movie table, the effect records, the
// running object controls) are not here: the graph asks those owners through their services.
//
// Every map is ordered by handle, compared as signed 32-bit. Engine thread only.

#include <array>
#include <compare>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmere-app/state/src/motion_records.hpp"
#include "quillmere-app/state/src/movie_bytes.hpp"
#include "quillmere-app/state/src/screen_shake.hpp"
#include "quillmere-image/src/image_budget.hpp"
#include "quillmere-image/src/image_error.hpp"

namespace quillmere::app {

// A graph object's name: the top byte is the family, the low bits the slot. Handle 0 is the root (the
// current background); handle -1 never names an object.
using ObjectHandle = std::int32_t;
inline constexpr ObjectHandle kRootHandle = 0;
inline constexpr ObjectHandle kNoObject = -1;

// One byte; the numbers are stable (diagnostics and scripts see them). Kinds 1..12 are the background
// classes the root takes on. Generic means "not known yet".
enum class GraphObjectKind : std::uint8_t {
  Root = 0, BackN = 1, BackB = 2, BackS = 3, BackF = 4, BackD = 5, BackDst = 6, BackGrd = 7, BackRpl = 8,
  BackStr = 9, BackRtt = 10, BackMsc = 11, BackMl = 12, Sprite = 13, Filter = 14, Effector = 15, Map = 16,
  Landscape = 17, Window = 18, ParticleScreen = 19, RainScreen = 20, Knob = 21, Group = 22, Generic = 23,
};
// What `node_kind` answers for a handle without a node.
inline constexpr std::uint8_t kNoNodeKind = 255;

struct ObjectNode {
  std::vector<ObjectHandle> children;  // in the order they were attached
  std::optional<ObjectHandle> parent;  // none for the root and for detached objects
  std::optional<std::uint32_t> order_key;
  std::uint64_t serial = 0;  // creation serial
  float x = 0, y = 0;        // relative to the parent, pixels
  std::int32_t z = 0;        // depth offset added to the drawn depth of what lies below it
  std::int32_t priority = 0;
  std::uint8_t enabled = 1;  // 0: the object and everything below it is not drawn
  GraphObjectKind kind = GraphObjectKind::Generic;
};

struct ObjectTable {
  std::map<ObjectHandle, ObjectNode> nodes;
  // Every handle with a node, once, sorted by priority then order key (see graph/src/model/object_table).
  std::vector<ObjectHandle> draw_order;
  std::uint64_t next_serial = 1;
};
// The root node (handle 0, kind Root, serial 0), draw order [0], next serial 1.
[[nodiscard]] ObjectTable new_object_table();

// Pictures by text key, each with the name revision of its last put. Name revisions come from one counter
// per store that is never 0 (after the largest u64 it continues at 1), so a consumer that remembered a
// key's revision can tell that the picture changed since.
//
// The pixels the store holds are charged to the session's image budget (`held`, kept by put and erase);
// the budget is set once when the runtime is built, before the first picture is put.
struct ImageStore {
  std::map<std::string, image::RgbaImage, std::less<>> images;
  std::map<std::string, std::uint64_t, std::less<>> revisions;
  std::uint64_t next_revision = 1;
  image::ImageBudget budget;
  image::ImageCharge held;
  // Bytes of pixels put since the VM last took them: the work of the calls that made them, which the
  // VM charges to the calling thread's pass like the file calls' (RuntimeHost::take_native_work).
  std::uint64_t work_bytes = 0;
};
// Inserts or replaces the picture under `key` (the old pixels are dropped) and gives the key a fresh name
// revision, which it returns. Every writer of pixels goes through here. It never refuses: a maker of a
// new picture asks `admit_named_image` (or decodes with `store_decode_limits`) before it allocates.
std::uint64_t put_named_image(ImageStore& store, std::string key, image::RgbaImage image);
// The pixels of the width x height picture under `key`, for a writer that writes every byte of them
// anew (a movie's next frame) instead of putting a fresh picture: the key gets a fresh name revision and
// the bytes count as work, as a put of a picture that size would, and the charge stays as it is. Empty,
// nothing changed, when the key holds no picture of exactly that size.
[[nodiscard]] std::span<std::uint8_t> rewrite_named_image(ImageStore& store, std::string_view key, std::uint32_t width,
                                                          std::uint32_t height);
// Whether a width x height RGBA picture fits the budget when it replaces the one under `key`; the
// refusal names the budget (and the budget warns once). `what` names the picture in the message.
[[nodiscard]] std::expected<void, std::string> admit_named_image(const ImageStore& store, std::string_view key,
                                                                 std::uint64_t width, std::uint64_t height,
                                                                 std::string_view what);
// Whether width x height RGBA pixels that a call keeps outside the store while it works (a private copy
// of a bitmap, a result before it is put, a kernel's scratch) fit the budget beside everything held; the
// returned charge holds them until the caller lets it go. `what` names the pixels in the refusal.
[[nodiscard]] std::expected<image::ImageCharge, std::string> admit_working_pixels(const ImageStore& store,
                                                                                std::uint64_t width,
                                                                                std::uint64_t height,
                                                                                std::string_view what);
// Limits for decoding a picture that will be put under `key`: `base` held to what the budget has left.
[[nodiscard]] image::ImageLimits store_decode_limits(const ImageStore& store, std::string_view key,
                                                     image::ImageLimits base = {});
// For a writer that resized a stored picture's pixels in place: the store's charge follows.
void note_image_resized(ImageStore& store, std::uint64_t old_bytes, std::uint64_t new_bytes);
// Removes the picture at `it` and gives its bytes back (its name revision stays); the next iterator.
std::map<std::string, image::RgbaImage, std::less<>>::iterator erase_image_at(
    ImageStore& store, std::map<std::string, image::RgbaImage, std::less<>>::iterator it);
// Gives the key the store's next name revision and returns it.
std::uint64_t bump_name_revision(ImageStore& store, std::string_view key);
// Removes the key's picture and its name revision; false when it had neither.
bool erase_named_image(ImageStore& store, std::string_view key);

// The one image every runtime starts with: 1x1, opaque black.
inline constexpr std::string_view kBackInactiveFillImage = "runtime:back-inactive-fill";

struct IntPoint {
  std::int32_t x = 0, y = 0;
  friend bool operator==(const IntPoint&, const IntPoint&) = default;
};

// A bitmap as a background class saw it: its number and the registry revision it had then.
struct BitmapReference {
  std::int32_t bitmap = 0;
  std::uint64_t revision = 0;
  friend bool operator==(const BitmapReference&, const BitmapReference&) = default;
};

// The background part of the current background object, present while it has a background class.
struct BackgroundState {
  // Tags of the secondary reference and of the mask state.
  static constexpr std::int32_t kBitmapTag = 0;    // secondary: a bitmap
  static constexpr std::int32_t kSentinelTag = 1;  // secondary: a sentinel (0x7000 black, 0x7001 white, -1, 0x7FFF)
  static constexpr std::int32_t kNoMask = 0;       // mask: none
  static constexpr std::int32_t kMaskPresent = 1;  // mask: present
  static constexpr std::int32_t kUnsetTag = 2;     // secondary: none; mask: the sub-state is missing

  std::optional<BitmapReference> primary;
  std::optional<std::array<BitmapReference, 4>> quadrants;  // BackS: top-left, top-right, bottom-left, bottom-right
  struct Mask {
    std::int32_t tag = kUnsetTag;  // BackF starts with kNoMask
    std::int32_t bitmap = 0;
    std::uint64_t revision = 0;
    friend bool operator==(const Mask&, const Mask&) = default;
  } mask;
  IntPoint secondary_source_offset;
  std::int32_t mask_parameter = 0;                        // softness of the BackF mask edge
  std::pair<std::int32_t, std::int32_t> mask_mode{0, 0};  // value, kind
  struct Secondary {
    std::int32_t tag = kUnsetTag;
    std::int32_t bitmap = 0;  // or the sentinel
    std::uint64_t revision = 0;
    friend bool operator==(const Secondary&, const Secondary&) = default;
  } secondary;
  // The class position record: tag 0 none, 1 BackS, 2 BackF, 3 BackRpl, 4 BackStr, 5 BackMl.
  struct ClassPosition {
    std::int32_t tag = 0;
    IntPoint point;
    friend bool operator==(const ClassPosition&, const ClassPosition&) = default;
  } class_position;
  std::int32_t render_control = 0;  // the render control of the current render controls
  GraphObjectKind background_class = GraphObjectKind::BackN;
  // 0: inactive; the draw list then shows one black screen fill in place of the background's layers.
  std::int32_t background_active = 1;
  friend bool operator==(const BackgroundState&, const BackgroundState&) = default;
};

// Pointer hit mask: bit (x mod 8), least significant first, of byte y * ((width + 7) / 8) + x / 8.
struct HitMask {
  std::vector<std::uint8_t> bits;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The configured state of one graph object besides its node. Positions in pixels unless named fixed
// (signed 16.16).
struct DisplayObject {
  std::optional<BackgroundState> background;
  std::optional<HitMask> hit_mask;
  // The bitmap the hit mask was made from; -2: the hit test uses the object's own picture.
  std::optional<std::int32_t> hit_mask_bitmap;
  std::optional<std::int32_t> primary_bitmap;
  std::optional<std::int32_t> secondary_bitmap;
  std::optional<std::int32_t> third_bitmap;  // measured after the primary, before the second
  std::map<std::uint32_t, std::pair<std::int32_t, std::int32_t>> parameters;  // value, extra
  std::map<std::string, std::int32_t, std::less<>> properties;
  std::int32_t enabled = 1;
  std::int32_t property_word_c0 = 0;
  std::int32_t suppressed = 0;
  std::int32_t property_word_c1 = 0;
  std::int32_t draw_enabled = 0;
  std::int32_t order_class = 0;
  std::int32_t priority = 0;  // 0..0xFFFF as the script gave it
  std::int32_t kind_sequence = 0;
  std::int32_t order_bias = 0;
  IntPoint position;
  IntPoint primary_offset;
  IntPoint secondary_offset;
  std::int32_t uses_display_offset = 1;
  std::array<std::int32_t, 3> fixed_position{};  // x, y, z, signed 16.16
  std::int32_t class_position_flag = 1;          // 0: the order-key depth follows fixed z
  std::pair<std::int32_t, std::int32_t> pixel_snap{0, 0};  // enable, mode
  std::int32_t property_word_8001 = 0;
  std::int32_t effect_mode_copy = 128;
  std::int32_t transparency = 0;  // 0 opaque .. 256 transparent
  std::int32_t mask_alpha_copy = 0;
  std::int32_t alpha_multiplier_copy = 256;
  std::int32_t fixed_parameter = 0;  // signed 16.16
  std::int32_t property_word_7fff0000 = 0;
  std::array<std::int32_t, 16> property_words{};
  std::int32_t projection_flag = 1;
  std::int32_t blend_mode = 128;
  std::int32_t mask_alpha = 0;          // above 255 hides the object
  std::int32_t alpha_multiplier = 256;  // 256 = 1.0; 0 makes the object unhittable
  std::uint8_t frame_flag = 0;          // a mark that lasts one frame: every engine frame starts it at 0
};

// A rectangle in pixels.
struct FloatRect {
  float x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const FloatRect&, const FloatRect&) = default;
};

// A layer's drawing entry; the frame build walks these. Positions in pixels.
struct ObjectImageCacheEntry {
  std::string image_key;
  std::optional<ObjectHandle> owner;
  ObjectHandle hit_handle = 0;  // the handle pointer hits on this entry report
  float x = 0, y = 0, width = 0, height = 0;  // destination; x, y the top-left corner
  float source_x = 0, source_y = 0;           // top-left corner in the image
  float opacity = 1.0f;                       // 0..1; at most 0.001 is not drawn
  std::int32_t priority = 0;
  float draw_offset_x = 0, draw_offset_y = 0;
  float scale_x = 1.0f, scale_y = 1.0f;
  float rotation = 0;  // degrees
  std::uint8_t visible = 1;
  std::optional<FloatRect> clip;
  std::optional<ObjectHandle> window_binding;
  std::int32_t depth_term = 0;
  std::int32_t order_offset = 0;  // added to a group member's order key in its window (negative counts as 0)
  // 1: a control layer bound to `window_binding`, showing item `item_position` of its owner's layout.
  std::int32_t binding_kind = 0;
  std::int32_t item_position = 0;
  float base_scale = 1.0f;
};

// Per-object vectors of the object calls, signed 16.16 unless noted; all 0 when created.
struct ObjectVectors {
  std::array<std::int32_t, 3> fixed_position{};
  std::array<std::int32_t, 3> primary{};
  std::array<std::int32_t, 3> secondary{};
  std::array<std::int32_t, 2> attachment_offset{};  // pixels, slave-local offset to the master
  std::uint8_t suppressed = 0;
};

// The image a graph layer shows (dual-bitmap sprites, scenario sprites, the title screen).
struct GraphLayerImage {
  std::string image_key;
  std::uint64_t revision = 0;
  float source_x = 0, source_y = 0;  // the part of the picture the layer shows, pixels
  float width = 0, height = 0;
};

// Records whose fields arrive with the graph work that fills them (knobs, groups, effectors, landscapes,
// icon input, sprite mode 5, motions); until then their maps only say which handles have one.

// One record of the window map. Windows (0xB0000000..0xB000000F, `is_window` 1) and bitmap numbers
// (`is_window` 0: the text code's target rectangle when text is drawn into the bitmap) share the map.
// Sizes and positions in pixels.
struct WindowObject {
  float x = 0, y = 0;          // position: top-left corner of a free record, screen pixels
  std::uint8_t is_window = 1;  // 1: a window surface; 0: the record of a bitmap number
  std::uint8_t shown = 1;      // mirror of a window's draw-enabled flag
  std::uint8_t isolated = 0;   // precompose the passes as an isolated group
  std::uint32_t anchor_kind = 0;  // 0 free; 1 placed relative to `anchor`
  std::int32_t anchor = 0;        // read only when anchor_kind is 1
  float anchor_offset_x = 0, anchor_offset_y = 0;
  std::optional<std::int32_t> bitmap_link{};  // the registry number whose picture is the surface
  std::int32_t text_style_key = 0;          // key of the record's message text style entry
  float width = 0, height = 0;              // the full surface
  float source_origin_x = 0, source_origin_y = 0;
  float view_width = 0, view_height = 0;  // the shown part; not above 0 falls back to the size
  std::array<std::int32_t, 4> valid_region{};  // left, top, right, bottom, inclusive
  std::array<std::int32_t, 3> composition_order{0, 1, 2};
  std::int32_t blend_mode = 0;
  std::int32_t line_spacing_percent = 0;
  std::int32_t message_variant = 0;
  float opacity = 1.0f;
  std::int32_t priority = 100;
};
// The default record of a window (`is_window`) or of bitmap number `key`, for a surface created with
// that size: free at (0, 0), showing its whole size, its valid region (0, 0, W - 1, H - 1) with W and H
// the sides raised to at least 1 and rounded, saturating. A bitmap's record links the bitmap itself.
[[nodiscard]] WindowObject new_window_record(std::int32_t key, std::uint32_t width, std::uint32_t height,
                                             bool is_window);

// A knob: a virtual object that turns its target into a slider. The logical value is a step index on an
// axis with steps and a pixel offset on an axis without (steps 0); a track's range counts the target's
// own size in. Pixels unless named.
struct KnobObject {
  ObjectHandle target = kNoObject;
  float base_x = 0, base_y = 0;    // the target's position at logical (0, 0)
  std::int32_t relative_mode = 1;  // 0: a drag grabs the target's top-left corner; else keeps the grab offset
  std::int32_t logical_x = 0, logical_y = 0;
  std::int32_t steps_x = 0, steps_y = 0;  // never negative
  std::int32_t range_x = 0, range_y = 0;  // never below the target's size when set
  std::int32_t event_dx = 0;              // the wheel stores 0
  std::int32_t event_dy = 0;              // +1 towards the user, -1 away
  std::int32_t event_blocked = 0;         // 1: the last wheel step met a limit
  float grab_x = 0, grab_y = 0;           // pointer offset from the target's corner when the drag began
  bool enabled = false;                   // takes pointer input only while true
  bool event_pending = false;             // a wheel event the script has not taken
  bool right_pressed = false;             // a right press the script has not asked for
  // The logical value moved by pointer input (drag or wheel) since the script last took this knob as
  // the changed one (Graph90_DB). The knob input sets it; each knob keeps its own, so two knobs moved in
  // one frame are both reported.
  bool changed = false;
};
// A group: its members, each with its member-local offset from the group's position (pixels).
struct GroupObject {
  std::map<ObjectHandle, IntPoint> members;
  std::int32_t x = 0, y = 0;
  std::int32_t alpha = 0;  // the transparency level last given, 0..256
  bool enabled = false;
};
// An effector (0x91000000..0x91000007): a full-screen post effect in the draw order. Graph91 0x60 creates
// it unconfigured; a configuration call (0x65..0x69) sets the kind and its parameters.
inline constexpr std::uint32_t kUnconfiguredEffector = 0xFFFFFFFFu;
struct EffectorObject {
  // The configuration call minus 0x65: 0 dual displacement map, 1 gradient blur, 2 ripple, 3 rotate and
  // scale, 4 surface feedback.
  std::uint32_t kind = kUnconfiguredEffector;
  std::int32_t map1 = -1, map2 = -1;  // bitmap numbers; -1: none
  // By kind: 0 (a3, level), 1 (gradient type, level), 2 (maximum distance = the ripple's wave count, wave
  // slot, level), 3 (source x, source y, angle, scale x, scale y, bilinear flag, strength); else 0.
  std::uint32_t param1 = 0, param2 = 0, param3 = 0, param4 = 0, param5 = 0, param6 = 0, param7 = 0;
  std::uint32_t priority = 0;
  bool enabled = true;  // its enable gate
  friend bool operator==(const EffectorObject&, const EffectorObject&) = default;
};
// What a configuration computes for an effector, replaced by each configuration.
struct EffectorState {
  // Map bitmaps and their slot revisions at configuration: a changed or released one shows the plain scene.
  std::vector<std::pair<std::int32_t, std::uint64_t>> watched_bitmaps;
  std::optional<std::vector<std::int16_t>> ripple_samples;  // a ripple's current weights
  image::RgbaImage previous_output;                         // screen-sized; the surface kind's last output
  // The rotate-and-scale values: 16.16 pixels, 16.16 degrees, 16.16 scale.
  std::int32_t source_x = 0, source_y = 0, angle = 0, scale_x = 65536, scale_y = 65536;
  friend bool operator==(const EffectorState&, const EffectorState&) = default;
};
// One map cell of a landscape (row-major: line * width + column).
struct LandscapeCell {
  std::array<std::array<std::int32_t, 3>, 4> guide_layers{};  // four guide layers, set by the cell-guide call
  std::int32_t column = -1;        // column (pillar) index; -1: none
  std::int32_t silhouette_type = 0;   // 0..2
  std::int32_t silhouette_level = 0;  // 0..256
  std::int32_t silhouette_value = 0;
  std::uint16_t priority = 0;
  std::array<std::uint8_t, 2> extra{};
  friend bool operator==(const LandscapeCell&, const LandscapeCell&) = default;
};
// A landscape (0xA1000000..0xA1000003): a map of cells drawn from a parts sheet. The descriptor lists are
// the words the interpreter's landscape calls read from the script; their count is what the calls here
// check against. Pixels unless named.
struct LandscapeObject {
  std::vector<std::vector<std::int32_t>> parts;
  std::vector<std::vector<std::int32_t>> columns;  // their count bounds every column index
  std::vector<LandscapeCell> cells;                // width * height once a map is set
  std::vector<std::vector<std::int32_t>> guides;
  std::int32_t cell_width = 64;  // even; odd lines are offset by half of it
  std::int32_t row_step = 16;
  std::int32_t column_step = 16;
  std::int32_t baseline = 35 * 16;  // priority baseline of the cells
  std::int32_t row_priority_factor = 0;
  std::int32_t column_priority_factor = 0;
  std::int32_t x = 0, y = 0;  // the landscape's origin
  std::int32_t blend_mode = 0;
  std::int32_t alpha = 256;
  std::int32_t priority = 0;
  std::int32_t part_bitmap = -1;
  std::int32_t part_spacing = 0;
  std::int32_t width = 0;   // map width in cells (columns)
  std::int32_t height = 0;  // map height in cells (lines)
  std::int32_t extra_reference = -1;
  std::int32_t error_index = 0;  // the descriptor the last parts configuration refused; -1: its counts
  bool enabled = true;
  friend bool operator==(const LandscapeObject&, const LandscapeObject&) = default;
};
// --- Icon input ---
// A processor's configuration: the script's layout descriptor as the interpreter read it. Positions in
// pixels relative to the processor's window (plus its valid-region origin for base layouts).
struct IconInputGroup {
  std::int32_t tag = 0;            // base: high 16 bits of the group's first word; extended: word 1
  std::int32_t index = 0;          // position in the layout's groups
  std::int32_t current_item = -1;  // -1: none
  std::int32_t exclusion_key = -1; // -1: none; groups sharing a key hold one selection between them
  std::int32_t flags = 0;          // extended only; 0x02: activation on release
  std::uint8_t selection_enabled = 0;
  std::uint8_t pointer_selection_enabled = 0;
  std::uint8_t hold_left_reinject = 0;  // a held left button re-injects the action
  friend bool operator==(const IconInputGroup&, const IconInputGroup&) = default;
};
struct IconInputItem {
  std::int32_t group = 0;
  std::int32_t index = 0;          // within its group
  std::int32_t ordinal = 0;        // running over the whole layout, held at 2147483647
  std::int32_t enabled_depth = 0;  // 0: disabled; with flag 0x10 also the item's depth
  std::int32_t x = 0, y = 0;
  std::int32_t width = 0, height = 0;  // base layouts give 0; configuration takes the image's size
  std::int32_t normal_bitmap = -1, selected_bitmap = -1, hover_bitmap = -1, hover_selected_bitmap = -1;
  std::int32_t mask_bitmap = -1;   // -1 none; -2 no mask and an inactive region
  std::int32_t flags = 0;          // 0x02 depth is y, 0x10 depth is enabled_depth, 0x04 no hover event
                                   // (extended), 0x20 activation on release
  std::uint8_t selected = 0;       // the item is its group's current item
  std::uint8_t current_hit_excluded = 0;
  // Written by the processor's queued commands: the five item values (0x10000004) and the pair
  // (0x10000007) the script keeps on the item.
  std::array<std::int32_t, 5> values{};
  std::array<std::int32_t, 2> pair{};
  // The shortcut key of the input chain: the key code in the low 31 bits, the top bit for activation
  // while the key is held past its hold time.
  std::int32_t key = 0;
  friend bool operator==(const IconInputItem&, const IconInputItem&) = default;
};
struct IconInputLayout {
  std::vector<IconInputGroup> groups;
  std::vector<IconInputItem> items;  // every group's items, group after group
  std::int32_t initial_group = 0;
  std::int32_t root_word_3 = 0;  // non-zero: the input region claims input scopes
  std::int32_t root_word_4 = 0;  // non-zero (without scopes): the window joins the pointer-region list
  std::int32_t suppress_physical_actions = 0;
  std::int32_t action_map_mode = 0;  // 0..7
  std::int32_t root_word_7 = 0;
  std::int32_t pointer_disable_word = 0;  // extended only
  std::int32_t root_word_9 = 0;           // extended only
  std::uint8_t base_layout = 0;      // 1: a base layout; 0: extended or empty
  std::uint8_t pointer_enabled = 1;
  friend bool operator==(const IconInputLayout&, const IconInputLayout&) = default;
};
// The item's depth among overlapping items: enabled_depth with flag 0x10, else y with flag 0x02, else
// its ordinal.
[[nodiscard]] std::int32_t icon_item_depth(const IconInputItem& item);
// The bitmap an item shows when nothing hovers it: the selected bitmap for a selected item that has both
// bitmaps, else the normal one.
[[nodiscard]] std::int32_t icon_item_displayed_bitmap(const IconInputItem& item);

// An item under the pointer, with the point relative to the item's corner.
struct IconItemHit {
  IconInputItem item;
  std::int32_t local_x = 0, local_y = 0;
};

// One event for the script (popped by Graph90 0xBF): code, payload, parameter.
using IconInputEvent = std::array<std::int32_t, 3>;
// A processor keeps at most this many events; a script that never pops them loses the oldest.
inline constexpr std::size_t kIconInputEventLimit = 4096;
// (group, item index within the group).
using IconItemRef = std::pair<std::int32_t, std::int32_t>;

// An icon-input processor: a menu of icon items bound to a window.
struct IconInputProcessor {
  IconInputLayout layout;                  // the configuration last applied
  std::deque<IconInputEvent> events;       // oldest first, at most kIconInputEventLimit
  // The queued commands (word 0 the opcode), run by the graph frame; emptied by configuration.
  std::deque<std::vector<std::int32_t>> pending;
  std::map<IconItemRef, std::int32_t> item_states;  // absent reads as 1
  std::map<std::int32_t, std::int32_t> selections;  // group index -> selected item index
  std::int32_t state_local_x = 0, state_local_y = 0;
  std::map<IconItemRef, std::int32_t> item_depths;  // depth scale inputs of the visuals
  std::int32_t hit_valid = 0, hit_group = 0, hit_item = 0;
  std::int32_t hover_valid = 0, hover_group = 0, hover_item = 0;
  // The press route's pending activation: bit 0 of word_a while a press waits for its release.
  std::int32_t word_a = 0, word_b = 0, word_c = 0;
  ObjectHandle window = 0;  // 0 when the creating call's window check failed
  std::int32_t current_group = 0;
  std::int32_t state_group = -1, state_item = -1;
  std::int32_t state = 0;
  std::int32_t enabled = 1;
  std::uint8_t extended = 0;
  std::uint8_t hover_tracking = 0;
  std::uint8_t running = 0;
  std::uint8_t activation_queued = 0;
  std::uint8_t input_chain = 0;  // command 0x10000003: the input chain reads this processor's input classes
  bool ready = true;
  std::uint32_t ignored_event_bits = 0;  // event bits the input chain drops for this processor
  std::int32_t select_on_decide = 0;     // non-zero: a decision at the pointer also selects the item
};
// The activation event (code 0x10000006, payload group << 16 | item) of a processor.
inline constexpr std::int32_t kIconActivationEvent = 0x10000006;
// Takes the processor's oldest event; all zero when there is none. Taking the last queued activation
// lets the pointer and the keys reach the processor again (`activation_queued` clears).
[[nodiscard]] IconInputEvent pop_icon_input_event(IconInputProcessor& processor);
// How the input chain reads input for one processor (the input chain map, by processor handle).
struct InputChainEntry {
  ObjectHandle window = 0;          // its origin makes pointer positions window-relative
  std::int32_t input_class = 0;     // with `keyboard` also the id of the selection window that waits
  std::int32_t second_class = 0;    // always read
  std::uint8_t keyboard = 0;        // keyboard navigation and shortcut keys
  std::uint8_t first_class_enabled = 0;  // without `keyboard`: whether `input_class` is read
};
// The action codes an input slot of modes 4 to 7 gives the 24 action-carrying event bits.
struct InputSlotTable {
  std::uint8_t valid = 0;  // 0: every action is 0
  std::array<std::uint8_t, 24> actions{};
};
// One clickable area of an input region. The mask is RGBA, 4 bytes a pixel, row after row.
struct InputRegionArea {
  std::optional<std::vector<std::uint8_t>> hit_mask;
  std::uint32_t mask_width = 0, mask_height = 0;
  // Which mask bytes make a pixel hit: 0 and 1 any colour byte, 2 alpha, 3 red; others none.
  std::uint32_t mask_mode = 0;
  std::int32_t offset_x = 0, offset_y = 0;  // top-left corner relative to the window
  std::int32_t width = 0, height = 0;
  ObjectHandle linked_object = 0;  // its drawn position replaces the corner when it is an item's object
  bool disabled = false;
  std::int32_t ordinal = 0;  // the item's ordinal in its processor's layout
};
// The icon-input code's name for an area: one item that takes part, at (offset_x, offset_y), `disabled`
// when the item is inactive.
using RegionHitEntry = InputRegionArea;
// The clickable areas configuring a processor lays over its window.
struct InputRegion {
  std::vector<InputRegionArea> areas;  // layout order
  ObjectHandle window = 0;
  std::uint32_t scope_key = 0;  // the window's order key when made, 0 without one
  std::uint32_t hit_key = 0;    // scope_key + 0x8000, wrapping
  bool holds_scope = false;     // acquired scope_key in both input-scope sets
  bool pointer_target = false;  // registered the window as a pointer target (only without a scope)
};
// A mode-1 sprite: two bitmaps mixed by the transition value; the selector says what an alpha change does.
struct SpriteMode1Record {
  std::int32_t primary = 0;
  std::int32_t secondary = 0;
  std::int32_t transition_value = 0;  // as given; clamped to 0..256 where it is used
  std::int32_t alpha = 0;             // 0..256
  std::int32_t priority = 0;
  std::int32_t transition_selector = 0;
};
// A configured mode-5 sprite as the frame build draws it: its projected quad and its sampling.
struct Mode5Quad {
  std::array<std::pair<float, float>, 4> corners{};  // left-top, right-top, left-bottom, right-bottom (+0.5)
  double left = 0, top = 0;      // the drawn corner, pixels
  double anchor_x = 0, anchor_y = 0;
  double width = 0, height = 0;  // pixels
  double offset_x = 0, offset_y = 0;  // the negated left edge and the top edge relative to the anchor
  float scale = 1.0f;     // the perspective scale
  float rotation = 0.0f;  // degrees
};
// A mode-5 sprite's record, present only while the sprite is configured for mode 5; the draw list takes
// its destination corners from the quad.
struct Mode5Record {
  Mode5Quad quad;
  bool interpolation = false;  // bilinear sampling
};
// The two bitmaps a VM-effect picture was made from, with the registry revisions they had (0: no slot).
struct VmEffectSources {
  std::int32_t primary = 0;
  std::uint64_t primary_revision = 0;
  std::int32_t auxiliary = 0;
  std::uint64_t auxiliary_revision = 0;
  friend bool operator==(const VmEffectSources&, const VmEffectSources&) = default;
};
struct MotionRecord {};

// The registry's record of one bitmap number: which stored picture it shows, and the slot revision it
// took when the slot was written (unique in the process, never 0).
struct BitmapSlot {
  std::string key;
  std::uint64_t revision = 0;
  friend bool operator==(const BitmapSlot&, const BitmapSlot&) = default;
};

// The icon-input item map's key: (kind, id); a processor's record is under (1, processor id).
using IconInputItemKey = std::pair<std::int32_t, std::int32_t>;
// The control layers of one owner (owner kind 1: a processor; 0: a window's layout-only layers): the
// generated sprite objects that show the layout's visible items on the surface window.
struct ControlLayerSet {
  std::set<ObjectHandle> owned_objects;  // the set's layers
  std::int32_t bitmap = 0;               // the surface: the window (or bitmap number) drawn onto
  IconInputLayout layout;                // the layout the layers were built from
  std::set<std::int32_t> visible_items;  // positions in the layout's items
};

// A bitmap number's size as it was created, pixels.
struct BitmapSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const BitmapSize&, const BitmapSize&) = default;
};

// The drawing-surface cache: raw file bytes of loaded images under a byte budget, so that a bitmap loaded
// again is not read from its archive a second time. Invariant: `used` is the sum of the payload sizes and
// no payload is longer than half the capacity.
struct DcEntry {
  std::vector<std::uint8_t> payload;
  std::optional<std::string> archive;
  std::optional<std::string> resource;  // an entry without one is never found
  std::uint32_t stamp = 0;              // milliseconds, given by the caller
};
struct DcCache {
  std::vector<DcEntry> entries;  // most recently used first
  std::uint32_t capacity = 0;    // bytes
  std::uint32_t used = 0;        // bytes
};

// One object that takes pointer hits, with the order key it had when it was registered.
struct PointerTarget {
  std::uint32_t order_key = 0;
  ObjectHandle handle = 0;
  friend bool operator==(const PointerTarget&, const PointerTarget&) = default;
};
// Sorted by order key from the highest down (unsigned); an entry joins before the entries of its own key.
// A handle may be listed more than once.
using PointerTargetList = std::vector<PointerTarget>;

// A sprite the script registered to learn whether the pointer is over it.
struct SpriteTarget {
  std::int32_t number = 0;
  ObjectHandle sprite = 0;
  std::int32_t state = 0;  // 0 when registered
};
// Newest registration first; the same sprite may be registered more than once.
struct SpriteTargetRegistry {
  std::deque<SpriteTarget> targets;
  std::int32_t next_number = 0;
};
// Removes the first registration, newest first, of the sprite; false when there is none.
bool remove_sprite_target(SpriteTargetRegistry& registry, ObjectHandle sprite);
// Removes the first entry, from the top, of the handle; the others keep their order.
void unregister_pointer_target(PointerTargetList& list, ObjectHandle handle);

// The map grid of a map object: a (columns + 1) x (rows + 1) grid of equal cells cut from one tile bitmap,
// the spare column and row covering a viewport shifted by a pixel offset. The map calls keep it; the
// map-filter service draws the dirty cells into the atlas. Tile ids row by row; kEmptyMapTile is an empty
// cell.
inline constexpr std::uint16_t kEmptyMapTile = 0xFFFF;
struct MapGrid {
  bool grid_ready = false;
  std::uint32_t columns = 0, rows = 0;            // the view in cells
  std::uint32_t cell_width = 0, cell_height = 0;  // 1..256 pixels
  std::vector<std::uint16_t> desired_tiles;       // the id wanted in each cell
  std::vector<std::uint16_t> current_tiles;       // the id last drawn into each cell of the atlas
  std::optional<image::RgbaImage> atlas;          // cell size x (columns + 1, rows + 1)
  bool atlas_ready = false;
  std::int32_t tile_resource = 0;             // the tile bitmap
  std::uint64_t tile_resource_revision = 0;   // its slot revision when it was configured
  std::uint32_t table_width = 0, table_height = 0;
  std::optional<std::vector<std::uint16_t>> tile_table;  // width x height ids; none until uploaded
  bool viewport_valid = false;
  std::uint32_t source_x = 0, source_y = 0;            // the viewport's top-left tile in the table
  std::uint32_t cell_offset_x = 0, cell_offset_y = 0;  // sub-cell scroll, pixels
  bool dirty = false;                                  // the atlas must be redrawn
};
// The record of a filter or map object.
struct FilterMapObject {
  ObjectHandle first_link = kNoObject;  // kept for the map-filter service; -1 none
  ObjectHandle second_link = kNoObject;
  std::int32_t first_kind = 2;
  std::int32_t second_kind = 2;
  MapGrid grid;
};

// The rule-image wipe of a sprite in mode 3 (Graph90 0x5A): the grey mask plane taken once when it was
// configured, the primary bitmap it was made for, and the stamp of the last picture built from them.
struct SpriteMaskRecord {
  bool built = false;                     // an image has been produced
  std::uint64_t built_name_revision = 0;  // the source picture's name revision at that build
  std::uint32_t built_level = 0;          // the level (0..256) of that build
  std::vector<std::uint8_t> mask;         // width x height thresholds 0..255, row-major
  std::uint64_t source_slot_revision = 0; // the primary bitmap's slot revision when configured
  std::int32_t bitmap = 0;
  std::uint32_t width = 0, height = 0;    // the primary bitmap's picture when configured
  std::uint32_t shift = 0;                // 0..31, the steepness of the soft edge
};
// The effect of a background of class BackD, BackDst, BackGrd, BackStr, BackRtt or BackMsc (Graph90 0x44
// .. 0x4A): what the call gave, the bitmaps it checked with their slot revisions then, and what the last
// render was made from, so an unchanged render does nothing.
struct BackgroundEffect {
  std::vector<std::int32_t> arguments;   // call order
  std::vector<BitmapReference> inputs;   // in list order (0x44: the frames)
  std::vector<std::uint64_t> signature;  // empty until the first render after configuration
  std::uint16_t kind = 0;                // the call number
};

// A sprite's placement record.
struct SpriteRecord {
  std::string image_name;
  std::optional<ObjectHandle> parent;
  float origin_x = 0, origin_y = 0;
  float alpha = 1.0f;  // 0..1
  std::int32_t base_priority = 0;
  std::int32_t priority_offset = 0;
  std::uint8_t visible = 0;
};
// The frames of the message caret while a message waits at its end: bitmap numbers, -1 for an empty
// frame, with the value and the frame count the script gave.
struct CaretFrames {
  std::int32_t value = 0;
  std::int32_t count = 0;
  std::vector<std::int32_t> frames;
};

// The multi-layer background (class BackMl): its anchor and eight layers, one of them selected. The
// multi-layer calls (Graph91 0x40..0x4A) fill a layer; moves and alpha changes of the background reach the
// selected one. A default layer is the reset layer. Positions, sources and their velocity are signed 16.16
// pixels, angles signed 16.16 degrees (0x1680000 a full turn), scales signed 16.16 (0x10000 = 1).
struct BackMlLayer {
  std::uint64_t bitmap_revision = 0;  // the bound bitmap's slot revision when it was bound
  IntPoint anchor;                    // the screen point where the source point lands, 16.16
  std::int32_t blend_mode = 0;
  // 0 draws the layer fully, 256 hides it; 0..256 from the calls, an alpha change stores its value
  // unclamped (the renderer clamps it).
  std::int32_t blend_level = 0;
  std::int32_t bitmap = -1;  // -1: none
  IntPoint source;           // the source point in the bitmap, 16.16
  std::int32_t angle = 0;
  std::int32_t scale_x = 0x10000, scale_y = 0x10000;
  std::int32_t angle_curve = 0, scale_curve = 0;  // easing curves of the fixed parameter
  IntPoint source_velocity;  // the source offset reached at fixed parameter 1.0, 16.16
  // The angle and scale offsets reached at full easing.
  std::int32_t angle_velocity = 0, scale_x_velocity = 0, scale_y_velocity = 0;
  std::int32_t bilinear = 0;  // nonzero: sixteenth-pixel bilinear sampling
  std::uint8_t bound = 0;
  std::uint8_t enabled = 0;
  // Kept for the multi-layer renderer as the object properties 0x80, 0x8F and 0x8E give them.
  std::pair<std::int32_t, std::int32_t> property_pair_80{0, 0};
  std::pair<std::int32_t, std::int32_t> property_pair_8f{0, 0};
  std::int32_t property_flag_8e = 0;
  std::int32_t property_parameter_8e = 0;
  friend bool operator==(const BackMlLayer&, const BackMlLayer&) = default;
};
inline constexpr std::size_t kBackMlLayerCount = 8;
struct BackMlState {
  bool active = false;  // set by the initialisation, cleared only by a reset
  IntPoint anchor;
  std::uint32_t selected_layer = 0;  // 0..7
  std::array<BackMlLayer, kBackMlLayerCount> layers{};
};

// A rain screen (UserC0_40..4F, quillmere-app/effects/src/rain/): drops drawn straight from its texture
// bitmap, placed afresh every frame by a hash of the drop index and the rain step counter
// (`GraphState::rain_steps`), so no drop has state of its own. Sizes, origin and direction in 1/256
// pixel. The defaults are a new screen's.
struct RainScreenRecord {
  std::int32_t width = 1, height = 1;  // the area the drops spread over, pixels; below 1 counts as 1
  // The volume bounds, stored for the script and never read.
  std::int32_t min_x = -6000, min_y = -4000, min_z = -2000, max_x = 6000, max_y = 4000, max_z = 2000;
  std::uint64_t drop_count = 0;  // drops asked for; the larger of it and the density is drawn
  ObjectHandle handle = 0;       // the screen's object, also the drops' hash seed
  std::int32_t texture = -1;     // the drop picture's bitmap; negative: no drops
  std::int32_t x = 0, y = 0;     // the area's screen position, pixels
  std::int32_t priority = 0;     // used when the handle has no node
  std::int32_t blend_mode = 128;
  std::int32_t transparency = 0;  // 0 opaque .. 256 transparent; used without a display object
  std::int32_t drop_width = 60 * 256, drop_height = 350 * 256;  // absolute value used, at least one pixel
  std::int32_t colour = -1;  // stored, never read
  std::int32_t density = 20;  // negative counts as 0
  std::int32_t speed = 50;    // below 2 counts as 1
  std::int32_t origin_x = 0, origin_y = 0, origin_z = 0;           // z stored, never read
  std::int32_t direction_x = 0, direction_y = 0, direction_z = 0;  // per unit of fall; z never read
  std::int32_t length = 100;    // stored, never read
  std::uint8_t initialised = 0;  // non-zero draws (UserC0_42)
  std::uint8_t enabled = 0;      // exactly 1 draws (UserC0_44)
};

// What a sprite filter made of an object: the picture shown in the object's place, screen pixels.
struct SpriteFilterOutput {
  std::string image_key;
  float x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
};

// One caret frame: tag 1 a bitmap, 0 an empty frame, 2 (only as the current entry) no caret.
struct CaretFrame {
  std::int32_t tag = 2;
  std::int32_t bitmap = 0;
  friend bool operator==(const CaretFrame&, const CaretFrame&) = default;
};
// The native message settings the Graph90 message calls write (every field starts at 0 / false), with
// the caret state (its frames are `GraphState::caret`). Milliseconds unless named.
struct NativeMessageSettings {
  std::int32_t glyph_delay = 0;
  std::int32_t reveal_steps = 0, reveal_step_delay = 0;
  std::int32_t settle_steps = 0, settle_step_delay = 0;
  std::int32_t auto_advance_delay = 0;
  bool auto_advance_enabled = false;
  std::int32_t caret_frame_delay = 0;
  std::int32_t caret_mode = 0;  // 1: absolute position; else offsets from the end of the text
  std::int32_t caret_x = 0, caret_y = 0;
  std::int32_t start_delay = 0;
  bool start_delay_enabled = false;
  std::int32_t shadow_x_percent = 0, shadow_y_percent = 0, shadow_concentration = 0;
  std::int32_t input_scope_mode = 0, input_scope_value = 0;
  bool shadow_enabled = false;
  bool input_forces_completion = false;
  bool input_filter = false;
  // The caret on screen: its current frame (tag 2: none shown), the window it belongs to and its
  // position relative to the window's origin, pixels.
  CaretFrame current_caret;
  std::size_t caret_frame_index = 0;
  ObjectHandle caret_window = 0;
  std::uint64_t caret_frame_changed_ms = 0;
  float caret_position_x = 0, caret_position_y = 0;
};

// The scenario player's transition cover: showing while its sprite exists, is visible and not clear.
inline constexpr ObjectHandle kTransitionCoverHandle = -50000;

// Pictures the sweep took out of the image store, oldest first, with their pixel bytes summed, so that
// loading one again needs no decoding.
struct EvictedImage {
  std::string key;
  image::RgbaImage image;
};
struct EvictedImageQueue {
  std::deque<EvictedImage> items;
  std::uint64_t bytes = 0;  // the pixel bytes of all queued pictures
};

// What the image loader keeps beside the image store. The name tables outlive the sweep, so a revived
// picture keeps its format code and embedded point.
struct LoadedImageState {
  EvictedImageQueue evicted;
  std::map<std::string, std::uint32_t, std::less<>> formats;      // native format code by image key
  std::map<std::string, IntPoint, std::less<>> embedded_points;   // by image key
  std::int32_t sweep_countdown = 0;  // the sweep runs when it is 0
  std::uint32_t unblend_color = 0;   // 0x00RRGGBB; 0: off
  std::uint8_t screen_size_inferred = 0;
  std::uint64_t decodes = 0;  // pictures decoded from file bytes
};

// The runtime-wide display settings the screen calls write; the host step's cadence, object creation and
// the window items of the draw list read them.
struct ScreenSettings {
  bool presentation_gate = false;         // present a frame each interval while set
  std::int32_t frame_interval_ms = 16;    // milliseconds between presented frames (60 per second)
  std::int32_t next_frame_deadline_ms = 0;  // milliseconds; 0: the next frame is due now
  IntPoint centre;                        // the screen centre object configuration uses, pixels
  std::int32_t display_enabled = 1;       // kept for the scripts; no drawing depends on it
  std::int32_t windows_shown = 1;         // 0 hides every window-family object
  std::int32_t window_transparency = 0;   // 0..256, folded into every window's opacity
  std::int32_t antialias_level = 0;       // kept for the scripts; no drawing depends on it
  friend bool operator==(const ScreenSettings&, const ScreenSettings&) = default;
};

// One entry of the registered font list: identified by face, height, weight and italic; `font_id` is
// the value kept for that key.
struct FontRegistration {
  std::int32_t face = 0;     // a font slot number
  std::int32_t height = 0;   // 4..200
  std::int32_t weight = 0;   // percent, 25..200
  std::int32_t font_id = 0;  // at least 2
  bool italic = false;
  friend bool operator==(const FontRegistration&, const FontRegistration&) = default;
};

// A registered tone curve: three 256-entry lookup tables for bytes 0 (blue), 1 (green), 2 (red), built
// from the third, second and first control point.
inline constexpr std::size_t kToneCurveBytes = 768;
using ToneCurve = std::array<std::uint8_t, kToneCurveBytes>;

// --- What the per-frame graph update keeps (runtime/src/graph_frame_update.hpp) ---
// A sprite whose picture is derived from other bitmaps: what to re-derive and what it was made from.
struct ModeSideSource {
  std::int32_t bitmap = 0;
  std::uint64_t slot_revision = 0;  // the registry revision of the bitmap's slot then
  // The image store's name revision of the slot's key then; none when no picture stood under it. The
  // store gives every put a fresh revision, so a picture reloaded under the same key reads as changed.
  std::optional<std::uint64_t> image_revision;
  friend bool operator==(const ModeSideSource&, const ModeSideSource&) = default;
};
struct ModeSideRecord {
  std::vector<ObjectHandle> targets;  // the sprites to re-derive when a source changed
  std::vector<ModeSideSource> sources;
};
// A pointer event waiting for the script: `pressed` is rewritten every frame (1: the pointer is pressed
// over the object).
struct PointerEventRecord {
  std::int32_t code = 0;
  ObjectHandle object = 0;
  std::int32_t pressed = 0;
  friend bool operator==(const PointerEventRecord&, const PointerEventRecord&) = default;
};
// A frame-counted event timer for an object. A one-shot timer stays fired; a repeating one only
// disarms and fires again once re-armed.
struct EventTimer {
  ObjectHandle target = 0;
  std::int32_t countdown = 0;  // frames
  std::uint8_t armed = 0;
  std::uint8_t fired = 0;  // one-shot timers only
};
// The aux-masked picture of a sprite as last composed: redrawn when the sprite moves by a whole pixel
// or either picture is replaced.
struct AuxMaskCacheEntry {
  std::string image_name;
  std::uint64_t sprite_revision = 0;
  std::int32_t dx = 0, dy = 0;  // screen position of the sprite picture's top-left pixel
  std::uint64_t mask_revision = 0;
};

struct GraphState;
// The next generated-object handle (control layers, selection layers); the counter moves on by one.
[[nodiscard]] ObjectHandle take_generated_object_handle(GraphState& graph);
// The next icon-input processor id (1, 2, 3, ...); "icon input processor ids exhausted" once the id
// 2147483647 was given out, the counter then staying where it is.
[[nodiscard]] std::expected<std::int32_t, std::string> take_icon_input_id(GraphState& graph);

// A wave table of the VM effects: samples block after block, each word holding one 16-bit sample in both
// halves (sample x 0x10001, the sample taken as its low 16 bits).
struct WaveTable {
  std::vector<std::uint32_t> samples;
  std::uint64_t block_length = 0;  // samples in one block; never 0 for a table the wave calls wrote
  friend bool operator==(const WaveTable&, const WaveTable&) = default;
};
inline constexpr std::int32_t kVmWaveSlotCount = 8;  // slots 0..7

// The effect map of a format-6 bitmap (the messages call such a bitmap a "vector and distance map"): per
// cell a direction (full scale 32767) and a phase, an index derived from a distance or an axis (four
// times it, wrapped to 16 bits). Cells row by row; width x height of them, zeroed when made.
struct VectorMapCell {
  std::int16_t vx = 0, vy = 0;
  std::uint16_t phase = 0;
  friend bool operator==(const VectorMapCell&, const VectorMapCell&) = default;
};
// The cells of an effect map are held against the session's image budget with the bitmap's pixels.
struct VectorMap {
  std::int32_t width = 0, height = 0;
  std::vector<VectorMapCell> cells;
  image::ImageCharge charge{};  // the cells' bytes
  friend bool operator==(const VectorMap& a, const VectorMap& b) {
    return a.width == b.width && a.height == b.height && a.cells == b.cells;
  }
};
// The effect map of a format-4 bitmap (the messages call such a bitmap a "vector map"; the effects
// service calls it a distance map): per cell a displacement in 1/16 pixel. Cells row by row; width x
// height of them, zeroed when made.
struct DisplacementCell {
  std::int16_t dx = 0, dy = 0;
  friend bool operator==(const DisplacementCell&, const DisplacementCell&) = default;
};
struct DisplacementMap {
  std::int32_t width = 0, height = 0;
  std::vector<DisplacementCell> cells;
  image::ImageCharge charge{};  // the cells' bytes
  friend bool operator==(const DisplacementMap& a, const DisplacementMap& b) {
    return a.width == b.width && a.height == b.height && a.cells == b.cells;
  }
};

// The key of a preloaded compound image: the archive and the composite name in ASCII lower case. No archive when the
// script named it with a text beginning with '0' (any archive). Ordered by archive, then composite name.
struct PreloadedBitmap {
  std::optional<std::string> archive;
  std::string composite_name;
  friend auto operator<=>(const PreloadedBitmap&, const PreloadedBitmap&) = default;
};

// A loaded TF_Movie resource: its bytes (shared with the child attached to it), where it came from and
// the five header words the script was given (offsets 20, 24, 32, 36 and 40: width, height, two
// further words and the frame count).
struct TfMovieResource {
  MovieBytes bytes;
  std::string archive;
  std::string resource;
  std::array<std::int32_t, 5> header{};
  std::optional<std::int32_t> attached_child;  // the handle attached to it, once
  std::optional<std::int32_t> attached_to;     // the source it was attached to
};

struct GraphState {
  ObjectTable objects = new_object_table();
  ImageStore images;
  LoadedImageState loaded_images;
  // Raised by every change of the draw list; the frame tick watches it for its extra VM ticks.
  std::uint64_t graph_change_counter = 0;
  // Compatibility flags of the per-frame graph update (profile kinds 6 and 8).
  bool frame_update_flag_first = false;
  bool frame_update_flag_second = false;

  // --- Per object ---
  std::map<ObjectHandle, DisplayObject> display_objects;
  std::map<ObjectHandle, std::uint8_t> enabled_flags;       // missing counts as enabled
  std::map<ObjectHandle, std::uint8_t> draw_enabled_flags;  // missing counts as draw-enabled
  std::map<ObjectHandle, std::set<ObjectHandle>> layer_sets;  // handles drawn as the object's layers
  std::map<ObjectHandle, ObjectImageCacheEntry> image_cache;  // by layer handle
  std::map<ObjectHandle, GraphLayerImage> graph_layer_images;
  std::set<ObjectHandle> graph_layer_marks;
  std::map<ObjectHandle, ObjectVectors> object_vectors;
  std::map<ObjectHandle, ObjectHandle> attachment_parents;  // slave -> master, never a cycle
  std::map<ObjectHandle, ObjectHandle> owners;              // slave or group member -> owner
  std::map<ObjectHandle, std::vector<std::uint64_t>> vm_handle_lists;  // 8-byte items of the VM's calls
  std::map<ObjectHandle, WindowObject> windows;  // the window map: window handles and bitmap numbers
  std::map<ObjectHandle, KnobObject> knobs;
  std::map<ObjectHandle, GroupObject> groups;
  std::map<ObjectHandle, EffectorObject> effectors;
  std::map<ObjectHandle, EffectorState> effector_states;  // of the configured effectors
  std::map<ObjectHandle, LandscapeObject> landscapes;
  std::uint64_t created_effectors = 0;   // effectors ever created
  std::uint64_t created_landscapes = 0;  // landscapes ever created
  std::map<ObjectHandle, ObjectHandle> sprite_relations;  // sprite -> linked sprite
  std::set<ObjectHandle> linked_sprites;                  // sprites that have a relation
  std::map<ObjectHandle, IconInputProcessor> icon_inputs;  // the processor map, by processor id
  std::map<std::int32_t, InputChainEntry> input_chain;    // processors the input chain serves
  std::array<InputSlotTable, 8> input_slot_tables{};      // only slots 4 to 7 are read
  std::map<IconInputItemKey, ControlLayerSet> icon_input_items;  // the control-layer sets
  // Generated objects (control layers, selection layers, particles, landscape objects) count from 1.
  ObjectHandle next_generated_object = 1;
  // Temporary layer handles (a landscape's draw layers) count down from here: a new one is the value,
  // which then drops by 1. It starts below -1, the handle that never gets a node.
  ObjectHandle next_temporary_layer = -2;
  bool icon_event_overflow_warned = false;  // a processor's event queue dropped events
  // The mask mode of a bitmap used as an icon hit mask; absent means 2 (alpha).
  std::map<std::int32_t, std::int32_t> bitmap_mask_modes;
  std::map<ObjectHandle, SpriteMode1Record> mode1_records;
  std::map<ObjectHandle, Mode5Record> mode5_records;
  // Written by the effects: rain screens, sprite-filter outputs, and the objects whose picture a map
  // filter produces.
  std::map<ObjectHandle, RainScreenRecord> rain_screens;
  std::map<ObjectHandle, SpriteFilterOutput> sprite_filter_outputs;
  std::set<ObjectHandle> map_filter_bindings;
  NativeMessageSettings native_message;
  // Advanced once by every per-frame graph update; the caption label's age counts in it.
  std::uint64_t frame_counter = 0;
  // The rain timing all rain screens fall with: `rain_steps` grows by one per `rain_interval_ms` of frame
  // time (below 2 counts as 1) and is never reset; UserC0_4F sets the interval, keeps its step value
  // (nothing reads it) and drops the milliseconds not yet turned into steps.
  std::int32_t rain_interval_ms = 16;
  std::int32_t rain_step_value = 0;
  std::int64_t rain_accumulator_ms = 0;
  std::int64_t rain_steps = 0;
  std::map<ObjectHandle, VmEffectSources> vm_effect_sources;
  // The mask bitmap a layer is shown through (the dispatcher and the scenario player write it).
  std::map<ObjectHandle, std::int32_t> layer_masks;
  // The bitmap a sprite was last placed with and that bitmap's image key then.
  std::map<ObjectHandle, std::pair<std::int32_t, std::string>> sprite_bitmap_bindings;
  // Fixed when the runtime is built: a blit that gives a bitmap new pixels re-places the mode-0 sprites
  // still showing its old picture (off, they pick the pixels up only when next configured).
  bool refresh_sprites_after_blit = true;
  // The bitmaps a display object, a mode-6 sprite's projected picture and a sprite mask were drawn from,
  // with the slot revisions they had then: a picture whose source bitmap was redrawn since is not drawn
  // until its record is refreshed.
  std::map<ObjectHandle, std::vector<BitmapReference>> object_source_revisions;
  std::map<ObjectHandle, std::vector<BitmapReference>> mode6_source_revisions;
  std::map<ObjectHandle, BitmapReference> sprite_mask_sources;
  // The effects' records of masked sprites and effect backgrounds; the title rule reads the inputs of
  // the background effects, and a destroyed object takes both with it.
  std::map<ObjectHandle, SpriteMaskRecord> sprite_masks;
  std::map<ObjectHandle, BackgroundEffect> background_effects;
  SpriteTargetRegistry sprite_targets;
  std::map<ObjectHandle, FilterMapObject> filter_map_objects;  // filters and maps
  // Advanced by every sprite (and window and group) creation and release.
  std::uint64_t object_set_changes = 0;
  // 1 while the script asked for the frame to be drawn again.
  std::uint8_t redraw_requested = 0;
  // The object-update redraw policy the script set (Graph90_0A); kept for the script, nothing else reads it.
  bool update_redraw_enabled = false;
  bool update_full_redraw = false;
  std::map<ObjectHandle, MotionRecord> motions;
  // Object motions and animation tracks (motion_records.hpp).
  MotionTables motion_tables;
  // The running screen shake and the offset of its last step, pixels ((0, 0) while none runs), which the
  // frame build adds to every drawn position and rain drop.
  ScreenShake screen_shake;
  std::pair<float, float> screen_shake_offset{0.0f, 0.0f};
  std::map<std::uint64_t, std::uint64_t> motion_start_times;  // by motion id: graph clock of the last advance
  std::map<std::uint64_t, InputInterruptRecord> motion_interrupts;  // motions input may interrupt
  std::optional<ObjectHandle> current_object;                      // none: the root
  std::pair<std::int32_t, std::int32_t> current_render_controls{0, 0};  // draw flag, render control
  std::int32_t default_priority = 0;
  std::map<std::uint8_t, std::uint32_t> kind_counters;  // next creation sequence by kind
  ObjectHandle active_knob = 0;  // the knob being dragged; 0: none
  // Added to the drawn position of every object whose display object uses it, pixels.
  std::pair<float, float> global_display_offset{0.0f, 0.0f};
  PointerTargetList pointer_targets;
  // --- Knobs, groups, icon input and windows ---
  // Knob handles, watched first at the front; the wheel acts on the front one. Released knobs stay
  // until the wheel meets them.
  std::deque<ObjectHandle> knob_watch_list;
  std::int32_t knob_input_mode = 0;
  std::map<std::int32_t, InputRegion> input_regions;  // by processor id
  // The last processor id given out. Ids count up from 1 and are never reused; the script reads them
  // as 32-bit values, so the counter stops at the largest one instead of wrapping.
  std::int64_t last_icon_input_id = 0;

  // --- Per bitmap number ---
  // The bitmap registry; window handles share its key space (a window's backing picture).
  std::map<std::int32_t, BitmapSlot> bitmap_slots;
  std::map<std::int32_t, BitmapSize> bitmap_sizes;       // the size a number was created with
  std::map<std::int32_t, std::int32_t> bitmap_formats;   // format code 0..7; a number without one counts as 2
  std::map<std::int32_t, IntPoint> bitmap_reference_points;
  // A number without a slot of its own may stand for another number's slot; followed once.
  std::map<std::int32_t, std::int32_t> bitmap_aliases;
  // Integer positions kept for objects beside their nodes; a move updates an object's record.
  std::map<ObjectHandle, IntPoint> object_position_records;
  std::optional<std::int32_t> current_bitmap;  // the bitmap that stands for the screen

  // --- Loaded files ---
  std::optional<DcCache> dc_cache;  // none until the script sets a budget
  std::int32_t dc_cache_limit = 0;  // the budget as the script last gave it, before the cap
  // The load hold: loads of plain names complete at once while its window is open.
  std::int32_t load_hold_ms = 0;                      // 0: no window of its own
  std::optional<std::uint64_t> load_hold_deadline;    // on the graph clock; none: no window open
  // Image files a script handed over from its own memory, by lower-cased (archive, resource); the next
  // load of that pair takes its entry.
  std::map<std::pair<std::string, std::string>, std::vector<std::uint8_t>> preloaded_resources;
  // Compound images loaded ahead of their use (Graph92 0x14), each packed as a raw image (16-byte header,
  // then the pixels); the cached background loads look them up by their lower-cased names.
  std::map<PreloadedBitmap, std::vector<std::uint8_t>> bitmap_preloads;

  // --- The effect map store: the VM effects' waves and the maps that follow bitmap numbers ---
  std::map<std::int32_t, WaveTable> vm_wave_slots;  // by slot 0..7
  std::map<std::int32_t, VectorMap> vector_maps;              // format-6 bitmaps, by number
  std::map<std::int32_t, DisplacementMap> displacement_maps;  // format-4 bitmaps, by number
  // The effect map store's generation: every change of its maps and every wave call advances it, so a
  // picture rendered from them can tell that it is stale.
  std::uint64_t effect_map_generation = 0;

  // --- The message caret (kept for its renderer) ---
  CaretFrames caret;

  std::map<ObjectHandle, SpriteRecord> sprites;
  BackMlState backml;

  // --- The per-frame graph update (runtime/src/graph_frame_update.hpp) ---
  // Raised whenever a bitmap's content is replaced (slot reset, work-bitmap creation); the update
  // re-renders the VM-effect objects once it moved past the generation it saw last.
  std::uint64_t bitmap_content_generation = 0;
  std::uint64_t seen_bitmap_generation = 0;
  std::map<ObjectHandle, ModeSideRecord> mode_side_records;  // by sprite handle
  std::deque<PointerEventRecord> pointer_events;             // front first
  std::map<std::int32_t, EventTimer> once_timers;            // by timer key
  std::map<std::int32_t, EventTimer> repeat_timers;
  std::set<ObjectHandle> special_event_registrations;
  std::deque<ObjectHandle> special_events;  // each handle at most once
  std::map<ObjectHandle, AuxMaskCacheEntry> aux_mask_cache;  // by sprite handle
  // Sprites whose aux mask could not be read (a picture whose bytes do not match its size) and were
  // already reported; the report is not repeated every frame.
  std::set<ObjectHandle> aux_mask_warned;

  // --- Screen, fonts and tone curves (the screen and tone-curve calls) ---
  ScreenSettings screen;
  std::vector<FontRegistration> font_registrations;  // in registration order
  float registered_font_height = 0.0f;               // the height of the last registration, pixels
  std::map<std::int32_t, ToneCurve> tone_curves;      // by identifier

  // --- Selections and movies (the icon-input and movie calls) ---
  // The colours (0xRRGGBB, one per item column) a window draws its selection items with, by window.
  std::map<ObjectHandle, std::array<std::int32_t, 16>> item_selection_colours;

  // --- TF_Movie resources, by handle; handles count up from 1 and stop at 2147483647 ---
  std::map<std::int32_t, TfMovieResource> movie_resources;
  std::int32_t last_movie_resource_handle = 0;
};

// Where message procedures take their input from: a special scope, a scope value, or the scope of the
// display object.
struct MessageInputScope {
  enum class Kind : std::uint8_t { Special = 0, Value = 1, DisplayObject = 2 };
  Kind kind = Kind::Special;
  std::int32_t value = 0;  // Value only: 0..0xFFFF
  friend bool operator==(const MessageInputScope&, const MessageInputScope&) = default;
};
// The two highlight colours of item selections, packed 0xRRGGBB.
struct SelectionHighlightStyles {
  std::int32_t style_a = 0xFF0000;
  std::int32_t style_b = 0xFFFF00;
  friend bool operator==(const SelectionHighlightStyles&, const SelectionHighlightStyles&) = default;
};
struct SelectionNavigation {
  std::int32_t alternate_key_mode = 0;
  std::array<std::int32_t, 3> cursor_move{};  // the three cursor-move arguments as given
  friend bool operator==(const SelectionNavigation&, const SelectionNavigation&) = default;
};
// A face's glyph transform, keyed by the face name with ASCII letters folded to lower case. Scales and
// spacing signed 16.16, offsets pixels.
struct NamedFontTransform {
  std::int32_t scale_x = 0, scale_y = 0;
  std::int32_t offset_x = 0, offset_y = 0;
  std::int32_t spacing = 0;
  friend bool operator==(const NamedFontTransform&, const NamedFontTransform&) = default;
};
// A native font as configured: font number, height, width percent, bold and two further fields of the
// target font record, in call order.
using NativeFontRecord = std::array<std::int32_t, 6>;
struct Graph91Settings {
  bool force_present = false;
  std::map<std::uint32_t, std::uint32_t> graph_value_overrides;  // only the two keys the call accepts
  bool script_bitmap_context_binding = false;
  std::uint32_t glyph_coverage_mode = 0;  // 0 linear, 1 sine-shaped glyph coverage
  bool font_pitch_detection = false;
  std::map<std::string, NamedFontTransform, std::less<>> named_font_transforms;
  std::map<std::int32_t, NativeFontRecord> native_fonts;  // by font number
};

// --- The graph calls' debug ring ---
inline constexpr std::size_t kDebugRingCapacity = 512;
struct GraphCallState {
  bool debug_ring_enabled = false;      // DEBUG is 1 or TRACE_RENDER_TREE is set
  std::deque<std::string> debug_ring;   // oldest first, at most kDebugRingCapacity
  bool graph91_text_colour = false;     // call 0x90 takes a text colour (profile kind 5)
  bool graph90_bitmap_limit = false;    // bitmap numbers below 1,024 instead of 16,384 (kind 8)
  bool dispatcher_flag = false;         // the graph call dispatcher's compatibility flag (kind 8)
  // The (group, number) pairs whose stub call already warned in this runtime.
  std::set<std::pair<std::uint8_t, std::uint16_t>> stub_calls_warned;

  // --- Settings the message and selection procedures read ---
  std::optional<MessageInputScope> message_input_scope;  // none until the script sets one
  bool message_input_filter = false;
  std::optional<std::int32_t> fullwidth_glyph_strip;  // the bitmap of the full-width glyphs
  std::int32_t fullwidth_glyph_count = 0;             // glyphs in the strip, 0..255
  std::int32_t fullwidth_glyph_width = 0;             // pixels per glyph
  SelectionHighlightStyles selection_highlight_styles;
  std::int32_t selection_input_mask = 600;  // the item-selection interval, milliseconds
  SelectionNavigation selection_navigation;
  std::int32_t interactive_poll_gate = 0;

  // The runtime-wide display settings of the Graph91 settings calls (the redraw request and the global
  // display offset are the graph state's). What the text and frame code does with them is theirs.
  Graph91Settings graph91;
};
// While the ring is on: logs the line at info under "graph_tree", appends it and drops the oldest lines
// beyond the capacity. Off, the line is dropped; callers that format expensive lines test the flag first.
void push_debug_log_line(GraphCallState& graph_calls, std::string line);
// The same for borrowed text, copied only while the ring is on.
void push_debug_log_str(GraphCallState& graph_calls, std::string_view line);

}  // namespace quillmere::app
