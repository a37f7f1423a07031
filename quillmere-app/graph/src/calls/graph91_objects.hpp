#pragma once
// The Graph91 object calls on any graph object: suppression (31), the fixed position (33), the secondary and
// primary vectors (36, 37), and attaching a slave object to a master object and detaching it again (3E,
// 3F). Each takes exactly its parameter count as an integer list and does nothing with another count; the
// handle checks come before any change. 38 and 3D are the interpreter's.
//
// Attachments: the owner map (slave -> owner, shared with group membership) takes every accepted link;
// the attachment parent map and the node tree take a link only when it closes no loop, so two attachments
// in opposite directions leave owner links both ways and one parent link. The walks over slaves visit each
// object once, so such an owner loop ends them.
// Engine thread only.

#include <cstdint>

#include "quillmere-app/graph/src/calls/graph_dispatch.hpp"

namespace quillmere::app {

[[nodiscard]] vm::NativeCallResult graph91_set_object_suppressed(GraphCallContext& context, vm::NativeCall& call);
[[nodiscard]] vm::NativeCallResult graph91_set_object_fixed_position(GraphCallContext& context, vm::NativeCall& call);
[[nodiscard]] vm::NativeCallResult graph91_set_object_secondary_vector(GraphCallContext& context,
                                                                       vm::NativeCall& call);
[[nodiscard]] vm::NativeCallResult graph91_set_object_primary_vector(GraphCallContext& context, vm::NativeCall& call);
[[nodiscard]] vm::NativeCallResult graph91_attach_child_object(GraphCallContext& context, vm::NativeCall& call);
[[nodiscard]] vm::NativeCallResult graph91_detach_child_object(GraphCallContext& context, vm::NativeCall& call);

// --- Back ends; each does nothing when its precondition fails ---
// The display object (created when absent) and the object's vectors take the flag; the redraw request is
// cleared.
void set_object_suppressed(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle handle,
                           bool suppressed);
// The object and every known slave below it (each once) take the secondary vector; then the object's own
// primary vector is applied again over its subtree, which refreshes the geometry.
void set_object_secondary_vector(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle handle,
                                 std::int32_t x, std::int32_t y, std::int32_t z);
// Links the slave to the master at the slave-local offset (x, y) pixels and places it: a transform sprite
// (mode 5 or 6) under a transform sprite moves to the master's fixed position plus the offset; any other
// slave tells the knobs based on it where it went. Refused (a debug line only) for the same handle twice,
// an unknown handle or a slave that already has an owner.
void attach_child_object(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle master,
                         ObjectHandle slave, std::int32_t x, std::int32_t y);
// Undoes an attachment whose owner link and attachment parent link both name the master.
void detach_child_object(RuntimeState& runtime, ObjectHandle master, ObjectHandle slave);

}  // namespace quillmere::app
