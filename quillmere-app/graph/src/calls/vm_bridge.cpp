/*
 * Hands each bridge call to the free function of the same name in the app namespace and returns
 * that function's result unchanged. Nothing is checked, converted or kept here, so failures such
 * as an empty optional, a false or an unexpected value reach the caller as the callee made them.
 * Most bodies add neighbours_ right after the runtime; those for background data, buffer decoding,
 * the aux pair, map tiles and selection colours pass on just what they were given. Behaviour is
 * therefore changed in the callee, while a signature change has to be made in the callee, here and
 * in the class declaration.
 */
#include "quillmere-app/graph/src/calls/vm_bridge.hpp"

#include "quillmere-app/graph/src/calls/bridge_bitmaps.hpp"
#include "quillmere-app/graph/src/calls/bridge_objects.hpp"
#include "quillmere-app/graph/src/calls/graph_bridge_ext.hpp"
#include "quillmere-app/graph/src/calls/icon_input.hpp"
#include "quillmere-app/graph/src/calls/movie_calls.hpp"
#include "quillmere-app/graph/src/calls/object_control_calls.hpp"

namespace quillmere::app {

std::optional<std::vector<std::uint8_t>> GraphVmBridge::bitmap_native_bytes(RuntimeState& runtime,
                                                                            std::int32_t bitmap,
                                                                            std::uint32_t capacity) {
  // The app:: prefix is needed: inside a member function the bare name finds the member, which
  // hides the namespace function. Here the extra neighbours_ argument would then fit no overload
  // and the build would stop.
  return app::bitmap_native_bytes(runtime, neighbours_, bitmap, capacity);
}
std::optional<std::uint32_t> GraphVmBridge::read_bitmap_pixel(RuntimeState& runtime, std::int32_t bitmap,
                                                              std::int32_t x, std::int32_t y) {
  return app::read_bitmap_pixel(runtime, neighbours_, bitmap, x, y);
}
std::expected<std::vector<std::uint8_t>, std::int32_t> GraphVmBridge::encode_bitmap_to_buffer(RuntimeState& runtime,
                                                                                              std::int32_t bitmap,
                                                                                              std::int32_t selector,
                                                                                              std::int32_t parameter) {
  // The error side is an integer code, not a message, and it goes back as it came; the caller has
  // to turn it into whatever the script sees.
  return app::encode_bitmap_to_buffer(runtime, neighbours_, bitmap, selector, parameter);
}
bool GraphVmBridge::register_bg_resource_data(RuntimeState& runtime, std::string_view archive,
                                              std::string_view resource, std::span<const std::uint8_t> bytes) {
  // Here the argument list equals the member's own, so dropping app:: would still compile and the
  // method would call itself without end. The same holds for the other bodies that do not pass
  // neighbours_.
  return app::register_bg_resource_data(runtime, archive, resource, bytes);
}
std::expected<std::int32_t, std::string> GraphVmBridge::decode_bitmap_buffer(RuntimeState& runtime,
                                                                             std::int32_t bitmap,
                                                                             std::string_view archive,
                                                                             std::string_view resource,
                                                                             std::span<const std::uint8_t> bytes,
                                                                             bool cache) {
  // Unlike the encoder above, this one reports failure as text, so the two error sides cannot be
  // handled by the same code in a caller.
  return app::decode_bitmap_buffer(runtime, bitmap, archive, resource, bytes, cache);
}
bool GraphVmBridge::set_bitmap_aux_pair(RuntimeState& runtime, std::int32_t bitmap, std::int32_t x, std::int32_t y) {
  return app::set_bitmap_aux_pair(runtime, bitmap, x, y);
}
std::optional<std::pair<std::int32_t, std::int32_t>> GraphVmBridge::get_bitmap_aux_pair(RuntimeState& runtime,
                                                                                       std::int32_t bitmap) {
  return app::get_bitmap_aux_pair(runtime, bitmap);
}
std::expected<std::vector<std::int32_t>, std::int32_t> GraphVmBridge::get_object_property(RuntimeState& runtime,
                                                                                          std::int32_t object,
                                                                                          std::int32_t property,
                                                                                          std::int32_t index) {
  // The values come back as a vector, so the caller has to look at its size rather than assume one
  // value per property.
  return app::get_object_property(runtime, neighbours_, object, property, index);
}
bool GraphVmBridge::upload_map_tiles(RuntimeState& runtime, std::int32_t map, std::int32_t width, std::int32_t height,
                                     std::span<const std::uint16_t> tiles) {
  // The tiles travel as a view beside width and height; this layer does not compare the span's
  // length with their product.
  return app::upload_map_tiles(runtime, map, width, height, tiles);
}
std::optional<std::int32_t> GraphVmBridge::configure_caret_frames(RuntimeState& runtime, std::int32_t value,
                                                                  std::int32_t count,
                                                                  std::span<const std::int32_t> bitmaps) {
  return app::configure_caret_frames(runtime, neighbours_, value, count, bitmaps);
}
vm::BitmapMoviePosition GraphVmBridge::bitmap_movie_position(RuntimeState& runtime, std::int32_t bitmap) {
  return app::bitmap_movie_position(runtime, neighbours_, bitmap);
}
vm::NativeCallResult GraphVmBridge::start_spline_object_control(RuntimeState& runtime, vm::NativeCall& call,
                                                                std::span<const std::array<std::int32_t, 4>> points) {
  // The native call itself is passed by reference along with the points, so the callee works on
  // the caller's call object and its result becomes the answer of that call.
  return app::start_spline_object_control(runtime, neighbours_, call, points);
}

std::array<std::int32_t, 6> GraphVmBridge::icon_input_state(RuntimeState& runtime, std::int32_t processor) {
  return app::icon_input_state(runtime, neighbours_, processor);
}
IconInputEvent GraphVmBridge::pop_icon_input_event(RuntimeState& runtime, std::int32_t processor) {
  return app::pop_icon_input_event(runtime, neighbours_, processor);
}
std::expected<vm::OpenedMovie, std::int32_t> GraphVmBridge::load_movie_resource(RuntimeState& runtime,
                                                                               std::string_view archive,
                                                                               std::string_view resource) {
  // Archive and resource are views, handed on without a copy; the caller's strings must stay alive
  // until this returns.
  return app::load_movie_resource(runtime, neighbours_, archive, resource);
}
std::expected<std::int32_t, std::int32_t> GraphVmBridge::attach_movie_resource(RuntimeState& runtime,
                                                                               std::int32_t source) {
  return app::attach_movie_resource(runtime, neighbours_, source);
}
std::pair<std::int32_t, std::int32_t> GraphVmBridge::start_bitmap_movie(RuntimeState& runtime, std::int32_t bitmap) {
  return app::start_bitmap_movie(runtime, neighbours_, bitmap);
}
std::optional<std::int32_t> GraphVmBridge::movie_position(RuntimeState& runtime, std::int32_t bitmap) {
  return app::movie_position(runtime, neighbours_, bitmap);
}
bool GraphVmBridge::set_item_selection_colours(RuntimeState& runtime, std::int32_t window,
                                               const std::optional<std::array<std::int32_t, 16>>& colours) {
  // An empty optional is passed through as such and stays distinct from an array of sixteen zeros.
  return app::set_item_selection_colours(runtime, window, colours);
}

}  // namespace quillmere::app
