// The runtime's answers to the graph back ends of the interpreter's VM bridge. Each goes to the graph
// service's bridge; a graph service without one (a test's recording service) leaves the call to the
// not-built answer of vm::RuntimeHost, which names what is missing.
#include "quillmere-app/runtime/src/engine_runtime.hpp"

#include "quillmere-app/graph/src/model/windows.hpp"
#include "quillmere-app/input/src/icon_input.hpp"

namespace quillmere::app {

namespace {

// The graph service's bridge answers; a service without one leaves the call to the not-built answer.
template <typename Answer, typename Fallback>
auto through_bridge(GraphService& graph, Answer answer, Fallback fallback) {
  // The bridge is looked up again on each call, and exactly one of the two callables runs. Because
  // the return type is deduced from both returns, `answer` and `fallback` must yield the very same
  // type; a bridge method that answers in another type has to be converted inside its lambda, or
  // the template won't compile.
  if (GraphBridgeService* bridge = graph.vm_bridge()) return answer(*bridge);
  return fallback();
}

}  // namespace

// The bridge hands over an owned vector while the caller gets a view, so the bytes are parked in
// `native_pixels_` and the span points there. The view holds until the next successful call
// replaces that buffer; a caller who needs the pixels longer must copy them.
std::optional<std::span<const std::uint8_t>> EngineRuntime::read_bitmap_pixels(std::int32_t bitmap,
                                                                               std::uint32_t capacity) {
  GraphBridgeService* bridge = services_.graph->vm_bridge();
  // The `RuntimeHost::` qualifier matters here and in the fallbacks below: an unqualified call
  // would find this override again and recurse without end.
  if (bridge == nullptr) return RuntimeHost::read_bitmap_pixels(bitmap, capacity);
  std::optional<std::vector<std::uint8_t>> bytes = bridge->bitmap_native_bytes(state(), bitmap, capacity);
  // Leaving before the member is touched means a failed read keeps the previous buffer, and a span
  // handed out earlier, intact.
  if (!bytes) return std::nullopt;
  // The local vector dies on return, so a span over it would dangle. Moving it into the member
  // keeps the bytes alive without copying them, but ends the life of the buffer that earlier spans
  // point to.
  native_pixels_ = std::move(*bytes);
  return std::span<const std::uint8_t>(native_pixels_);
}
std::optional<std::uint32_t> EngineRuntime::read_bitmap_pixel(std::int32_t bitmap, std::int32_t x, std::int32_t y) {
  // Capturing by reference is fine because the chosen lambda runs before `through_bridge` returns;
  // neither is stored. The bridge is given `state()` explicitly, while the base class answer takes
  // just the VM's arguments.
  return through_bridge(
      *services_.graph, [&](GraphBridgeService& bridge) { return bridge.read_bitmap_pixel(state(), bitmap, x, y); },
      [&] { return RuntimeHost::read_bitmap_pixel(bitmap, x, y); });
}
std::expected<std::vector<std::uint8_t>, std::int32_t> EngineRuntime::encode_bitmap_to_buffer(std::int32_t bitmap,
                                                                                              std::int32_t format,
                                                                                              std::int32_t parameter) {
  // The expected passes through untouched, so an error code from the bridge reaches the VM as the
  // same number, with no mapping in between.
  return through_bridge(
      *services_.graph,
      [&](GraphBridgeService& bridge) { return bridge.encode_bitmap_to_buffer(state(), bitmap, format, parameter); },
      [&] { return RuntimeHost::encode_bitmap_to_buffer(bitmap, format, parameter); });
}
std::expected<std::int32_t, std::string> EngineRuntime::decode_bitmap_buffer(std::int32_t bitmap,
                                                                             std::string_view first_key,
                                                                             std::string_view second_key,
                                                                             std::span<const std::uint8_t> bytes,
                                                                             std::int32_t flag) {
  return through_bridge(
      *services_.graph,
      [&](GraphBridgeService& bridge) {
        // The bridge takes a bool, so any non-zero flag counts as set: 1, 2 and -1 all become
        // true. The fallback still receives the raw integer. The two keys are adjacent views of
        // the same type, so swapping them would compile silently.
        return bridge.decode_bitmap_buffer(state(), bitmap, first_key, second_key, bytes, flag != 0);
      },
      [&] { return RuntimeHost::decode_bitmap_buffer(bitmap, first_key, second_key, bytes, flag); });
}
bool EngineRuntime::set_bitmap_aux_pair(std::int32_t bitmap, std::int32_t x, std::int32_t y) {
  return through_bridge(
      *services_.graph, [&](GraphBridgeService& bridge) { return bridge.set_bitmap_aux_pair(state(), bitmap, x, y); },
      [&] { return RuntimeHost::set_bitmap_aux_pair(bitmap, x, y); });
}
std::optional<std::pair<std::int32_t, std::int32_t>> EngineRuntime::get_bitmap_aux_pair(std::int32_t bitmap) {
  return through_bridge(
      *services_.graph, [&](GraphBridgeService& bridge) { return bridge.get_bitmap_aux_pair(state(), bitmap); },
      [&] { return RuntimeHost::get_bitmap_aux_pair(bitmap); });
}
bool EngineRuntime::upload_map_tiles(std::int32_t map, std::int32_t width, std::int32_t height,
                                     std::span<const std::uint16_t> tiles) {
  // `tiles` is a view of the caller's memory and its length is not compared with `width` and
  // `height` here; that check, if one is wanted, belongs to whoever answers.
  return through_bridge(
      *services_.graph,
      [&](GraphBridgeService& bridge) { return bridge.upload_map_tiles(state(), map, width, height, tiles); },
      [&] { return RuntimeHost::upload_map_tiles(map, width, height, tiles); });
}
// The table's address is the value the caret keeps beside its frames.
std::optional<std::int32_t> EngineRuntime::configure_caret_frames(std::uint32_t table, std::int32_t count,
                                                                  std::span<const std::int32_t> bitmaps) {
  return through_bridge(
      *services_.graph,
      [&](GraphBridgeService& bridge) {
        // The address is passed on as a plain number and is not read through here; the frames come
        // from `bitmaps`. The cast keeps the 32 bits, so an address from 0x80000000 up turns
        // negative: 0xFFFFFFF0 arrives as -16, and casting back to unsigned restores it.
        return bridge.configure_caret_frames(state(), static_cast<std::int32_t>(table), count, bitmaps);
      },
      [&] { return RuntimeHost::configure_caret_frames(table, count, bitmaps); });
}
std::int32_t EngineRuntime::register_bg_resource_data(std::string_view name_space, std::string_view name,
                                                      std::span<const std::uint8_t> bytes) {
  return through_bridge(
      *services_.graph,
      [&](GraphBridgeService& bridge) {
        // The bridge reports a bool but the VM expects an integer, so success becomes 1 and
        // failure 0. Returning the bool itself would also break the type match that
        // `through_bridge` needs with the fallback.
        return bridge.register_bg_resource_data(state(), name_space, name, bytes) ? 1 : 0;
      },
      [&] { return RuntimeHost::register_bg_resource_data(name_space, name, bytes); });
}
std::expected<std::vector<std::int32_t>, std::int32_t> EngineRuntime::get_object_property(std::int32_t object,
                                                                                          std::int32_t parameter,
                                                                                          std::int32_t argument) {
  return through_bridge(
      *services_.graph,
      [&](GraphBridgeService& bridge) { return bridge.get_object_property(state(), object, parameter, argument); },
      [&] { return RuntimeHost::get_object_property(object, parameter, argument); });
}
vm::BitmapMoviePosition EngineRuntime::bitmap_movie_position(std::int32_t bitmap) {
  return through_bridge(
      *services_.graph, [&](GraphBridgeService& bridge) { return bridge.bitmap_movie_position(state(), bitmap); },
      [&] { return RuntimeHost::bitmap_movie_position(bitmap); });
}
vm::NativeCallResult EngineRuntime::start_spline_object_control(vm::NativeCall& call,
                                                                std::span<const std::array<std::int32_t, 4>> points) {
  // `call` is passed by mutable reference, so whichever side answers works on the VM's own call
  // object, and its result is returned as it stands.
  return through_bridge(
      *services_.graph,
      [&](GraphBridgeService& bridge) { return bridge.start_spline_object_control(state(), call, points); },
      [&] { return RuntimeHost::start_spline_object_control(call, points); });
}
std::expected<void, std::string> EngineRuntime::background_effect_call(std::int32_t code,
                                                                       const std::array<std::int32_t, 3>& parameters,
                                                                       std::span<const std::int32_t> bitmaps) {
  // This goes to the effects service rather than the graph bridge and has no fallback, so
  // `services_.effects` must be set before the VM can reach it. The code is cut to its low 16
  // bits: 0x10005 is sent as 5, and -1 as 65535.
  return services_.effects->background_effect_call(state(), static_cast<std::uint16_t>(code), parameters, bitmaps);
}

// Without a bridge the processor record answers alone, and other handles the object-event poll.
std::array<std::int32_t, 6> EngineRuntime::icon_input_state(std::int32_t processor) {
  // The fallback names its return type because `return {}` gives a lambda nothing to deduce from,
  // and it must equal the six-word array the bridge answers with.
  return through_bridge(
      *services_.graph, [&](GraphBridgeService& bridge) { return bridge.icon_input_state(state(), processor); },
      [&]() -> std::array<std::int32_t, 6> {
        // Looking up with `find` means that asking about an unknown handle adds no record; such a
        // handle reads as six zeros.
        const auto record = state().graph.icon_inputs.find(processor);
        if (record == state().graph.icon_inputs.end()) return {};
        return icon_input_state_words(record->second);
      });
}
std::array<std::int32_t, 3> EngineRuntime::poll_icon_input_state(std::int32_t processor) {
  // The order of the fallback is a rule: the handle is looked up among the icon records first, and
  // the input service is asked just when no record exists. A handle with a record stops there,
  // even if its record has nothing to report.
  return through_bridge(
      *services_.graph, [&](GraphBridgeService& bridge) { return bridge.pop_icon_input_event(state(), processor); },
      [&]() -> std::array<std::int32_t, 3> {
        const auto record = state().graph.icon_inputs.find(processor);
        // The record is passed as the stored, mutable element, not a copy, so a change made while
        // taking the event stays in the runtime's state for the next poll.
        if (record != state().graph.icon_inputs.end()) return pop_icon_input_event(record->second);
        const vm::ObjectEvent event = services_.input->poll_object_event(state(), processor);
        // No hit gives three zero words, the same shape as an event, so the caller needs no
        // separate failure path.
        if (!event.hit) return {};
        // An object event is fitted into the three-word icon form: the kind, then the value, then
        // a zero filler. A value of 7 gives {kObjectEventKind, 7, 0}.
        return {kObjectEventKind, event.value, 0};
      });
}
bool EngineRuntime::draw_icon_batch(std::int32_t window, std::span<const std::array<std::int32_t, 4>> icons) {
  // Drawing is part of the graph service itself, not of its bridge, so a service without a bridge
  // receives this call too.
  return services_.graph->draw_icon_batch(state(), window, icons);
}
std::expected<vm::OpenedMovie, std::int32_t> EngineRuntime::open_movie_resource(std::string_view archive,
                                                                               std::string_view resource) {
  // Both sides answer with either an opened movie or an integer error, and the error is returned
  // as given.
  return through_bridge(
      *services_.graph,
      [&](GraphBridgeService& bridge) { return bridge.load_movie_resource(state(), archive, resource); },
      [&] { return RuntimeHost::open_movie_resource(archive, resource); });
}
std::expected<std::int32_t, std::int32_t> EngineRuntime::attach_movie_resource(std::int32_t source) {
  return through_bridge(
      *services_.graph, [&](GraphBridgeService& bridge) { return bridge.attach_movie_resource(state(), source); },
      [&] { return RuntimeHost::attach_movie_resource(source); });
}
std::pair<std::int32_t, std::int32_t> EngineRuntime::start_movie(std::int32_t bitmap) {
  return through_bridge(
      *services_.graph, [&](GraphBridgeService& bridge) { return bridge.start_bitmap_movie(state(), bitmap); },
      [&] { return RuntimeHost::start_movie(bitmap); });
}
std::optional<std::int32_t> EngineRuntime::movie_position(std::int32_t slot) {
  // An empty result is kept apart from position 0, so callers should test the optional before
  // using the number.
  return through_bridge(
      *services_.graph, [&](GraphBridgeService& bridge) { return bridge.movie_position(state(), slot); },
      [&] { return RuntimeHost::movie_position(slot); });
}
std::expected<void, std::string> EngineRuntime::set_selection_column_layout(
    std::int32_t window, const std::array<std::int32_t, 16>& layout) {
  // `through_bridge` doesn't fit here: the bridge answers with a bool while the base class answers
  // with an expected, so the branch is written out and the bool translated.
  GraphBridgeService* bridge = services_.graph->vm_bridge();
  if (bridge == nullptr) return RuntimeHost::set_selection_column_layout(window, layout);
  // A refusal from the bridge is reported as an invalid window handle, whatever its cause, since
  // the bool carries no more detail. The sixteen layout words are handed over unchanged.
  if (!bridge->set_item_selection_colours(state(), window, layout))
    return std::unexpected(std::string(kInvalidWindowHandleMessage));
  return {};
}

// --- Landscapes ---
std::expected<std::optional<std::pair<std::int32_t, std::int32_t>>, std::string> EngineRuntime::hit_test_landscape(
    std::int32_t landscape, std::int32_t mode) {
  // The landscape calls depend on their own optional service, not on the graph bridge, so either
  // can be present without the other. There are three outcomes: an error text, a successful but
  // empty answer, and a pair; an empty optional is not an error.
  if (!services_.landscapes) return RuntimeHost::hit_test_landscape(landscape, mode);
  return services_.landscapes->hit_test_landscape(state(), landscape, mode);
}
std::expected<void, std::string> EngineRuntime::configure_landscape_parts(
    std::int32_t landscape, std::int32_t bitmap, std::span<const std::array<std::int32_t, 5>> parts,
    std::int32_t part_spacing, std::span<const std::array<std::int32_t, 34>> columns) {
  // Parts come as rows of five words and columns as rows of 34, both as views of the caller's
  // memory. Row contents are not examined here.
  if (!services_.landscapes) return RuntimeHost::configure_landscape_parts(landscape, bitmap, parts, part_spacing, columns);
  return services_.landscapes->configure_landscape_parts(state(), landscape, bitmap, parts, part_spacing, columns);
}
std::expected<void, std::string> EngineRuntime::configure_landscape_map(std::int32_t landscape, std::int32_t width,
                                                                        std::int32_t height,
                                                                        std::span<const std::int32_t> cells) {
  // The size of `cells` is not compared with `width` times `height` before the call is passed on.
  if (!services_.landscapes) return RuntimeHost::configure_landscape_map(landscape, width, height, cells);
  return services_.landscapes->configure_landscape_map(state(), landscape, width, height, cells);
}
std::expected<void, std::string> EngineRuntime::configure_landscape_guides(
    std::int32_t landscape, std::int32_t bitmap, std::span<const std::array<std::int32_t, 5>> guides) {
  if (!services_.landscapes) return RuntimeHost::configure_landscape_guides(landscape, bitmap, guides);
  return services_.landscapes->configure_landscape_guides(state(), landscape, bitmap, guides);
}
std::expected<void, std::string> EngineRuntime::set_landscape_cell_guides(
    std::int32_t landscape, std::span<const std::pair<std::int32_t, std::int32_t>> points, std::int32_t layer,
    std::int32_t guide, std::int32_t value) {
  // One layer, guide and value accompany the whole list of points, so cells that need different
  // values take separate calls.
  if (!services_.landscapes) return RuntimeHost::set_landscape_cell_guides(landscape, points, layer, guide, value);
  return services_.landscapes->set_landscape_cell_guides(state(), landscape, points, layer, guide, value);
}
std::expected<std::optional<std::int32_t>, std::string> EngineRuntime::landscape_cell_value(std::int32_t landscape,
                                                                                          std::int32_t line,
                                                                                          std::int32_t column) {
  // The line comes before the column. Both are plain 32-bit integers, so a swapped pair would
  // compile and ask about another cell. As with the hit test, an empty optional inside a success
  // differs from an error text.
  if (!services_.landscapes) return RuntimeHost::landscape_cell_value(landscape, line, column);
  return services_.landscapes->landscape_cell_value(state(), landscape, line, column);
}

}  // namespace quillmere::app
