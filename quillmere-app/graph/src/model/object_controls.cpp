/*
 * Forwards object-control calls to the free functions of the graph model that do the work, adding
 * the runtime and neighbours this object refers to, or only the runtime's graph where that is
 * enough. Nothing is checked or stored here, so a change to how objects move, fade or are ordered
 * belongs in those functions.
 */
#include "quillmere-app/graph/src/model/object_controls.hpp"

#include "quillmere-app/graph/src/model/alpha.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/fixed_position.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/graph/src/model/order_keys.hpp"
#include "quillmere-app/graph/src/model/visibility.hpp"

namespace quillmere::app {

void GraphObjectControls::set_object_position_by_class(ObjectHandle object, std::int32_t x, std::int32_t y) {
  move_object_to(runtime_, neighbours_, object, x, y);
}

void GraphObjectControls::set_object_alpha_tracked(ObjectHandle object, std::int32_t alpha) {
  // The app:: qualifier is required: inside the class the plain name finds this member, which
  // hides the free function and does not accept the runtime arguments.
  app::set_object_alpha_tracked(runtime_, neighbours_, object, alpha);
}

void GraphObjectControls::set_object_fixed_parameter(ObjectHandle object, std::int32_t parameter) {
  app::set_object_fixed_parameter(runtime_, neighbours_, object, parameter);
}

std::optional<std::uint32_t> GraphObjectControls::object_order_key(ObjectHandle object) {
  return app::object_order_key(runtime_.graph, object);
}

void GraphObjectControls::set_object_position(ObjectHandle object, std::int32_t x, std::int32_t y, std::int32_t z) {
  app::set_object_position(runtime_, neighbours_, object, x, y, z);
}

void GraphObjectControls::set_node_order_key(ObjectHandle object, std::uint32_t key) {
  app::set_node_order_key(runtime_.graph, object, key);
}

bool GraphObjectControls::is_known_handle(ObjectHandle object) {
  return app::is_known_handle(runtime_, neighbours_, object);
}

std::optional<IntPoint> GraphObjectControls::object_effective_position(ObjectHandle object) {
  return app::object_effective_position(runtime_.graph, object);
}

}  // namespace quillmere::app
