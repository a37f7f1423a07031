#pragma once
// Once a frame, after the VM work, the object tree is re-derived from the per-kind stores the graph
// calls and the scenario player change directly (enabled and shown flags, display objects, attachments,
// sprites, windows, master links), so that the renderer and the hit tests see one consistent tree. Nodes
// are created or updated here, never removed. The order (signed ascending handles within each pass,
// passes in the order below) decides the creation serials of new nodes, and with them the draw order of
// objects of equal priority. Engine thread only.

#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

// 1. every handle of the enabled-flag, shown-flag, display-object and attachment maps gets a node of its
//    family's kind, enabled as its enabled flag says (1 without one);
// 2. every sprite record: a Sprite node enabled as the sprite is visible, with priority base + offset
//    (saturating), under its parent (a parent of itself leaves the parent as it was) or detached;
// 3. every window (not the records of bitmap numbers): a Window node at its own position, or at its
//    anchor offset under its anchor window, enabled as it is shown, with its priority;
// 4. every master link: the slave's node under the master's (both created when missing).
// A parent link that would close a cycle is refused and the old parent stays.
void sync_object_tree(RuntimeState& runtime);

}  // namespace quillmere::app
