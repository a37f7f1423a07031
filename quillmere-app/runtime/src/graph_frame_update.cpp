/*
 * Runs one graph update as a fixed sequence of passes over the runtime state: stale sprites and
 * effects first, then input and pointer events, then animations, and last the removal of ended
 * motion registrations. Revision and generation numbers decide whether sprites and VM-effect
 * objects need work at all. Passes that hand the runtime to an owner collect their handles or
 * targets beforehand, so the owner may change the containers meanwhile.
 */
#include "quillmere-app/runtime/src/graph_frame_update.hpp"

#include <algorithm>

#include "quillmere-app/runtime/src/graph_animations.hpp"
#include "quillmere-app/runtime/src/pointer_events.hpp"

namespace quillmere::app {

namespace {

// The owner's record handles as the passes walk them: ascending, each once.
std::vector<std::int32_t> ascending_frame_records(RuntimeState& runtime, EffectsService& effects,
                                                  EffectsService::FrameRecords records) {
  std::vector<std::int32_t> handles = effects.frame_record_handles(runtime, records);
  std::sort(handles.begin(), handles.end());
  // Unique only drops neighbours that are equal, so the sort must come first: 7, 3, 7 becomes 3,
  // 7.
  handles.erase(std::unique(handles.begin(), handles.end()), handles.end());
  return handles;
}

// Step 1: the records whose sources changed are listed first, then re-derived.
void rederive_stale_sprites(RuntimeState& runtime, EffectsService& effects) {
  std::vector<std::vector<ObjectHandle>> stale;
  ModeSideRecordWalk walk(runtime.graph);
  // The walk keeps an iterator into the records, so it runs to its end, copying the targets,
  // before the effects service gets the runtime to change.
  while (std::optional<std::vector<ObjectHandle>> targets = walk.next_mode_side_record())
    stale.push_back(std::move(*targets));
  for (const std::vector<ObjectHandle>& targets : stale) effects.update_sprite_perspective_targets(runtime, targets);
}

// Step 3: only a bitmap content change since the last refresh re-renders the VM-effect objects.
void refresh_vm_effect_objects(RuntimeState& runtime, GraphService& graph_service) {
  GraphState& graph = runtime.graph;
  if (graph.bitmap_content_generation == graph.seen_bitmap_generation) return;
  // Noted before the rendering, so a bitmap change made by the rendering itself still differs from
  // the seen value and brings a refresh in the next update.
  graph.seen_bitmap_generation = graph.bitmap_content_generation;
  std::vector<ObjectHandle> handles;
  handles.reserve(graph.display_objects.size());
  for (const auto& entry : graph.display_objects) handles.push_back(entry.first);
  for (ObjectHandle handle : handles) graph_service.render_vm_effect_object(runtime, handle);
}

}  // namespace

// Tells three states apart: no value when the slot or its image is missing, 0 for an image without
// a recorded revision, and otherwise that revision. An image that appears or vanishes therefore
// changes the identity.
std::optional<std::uint64_t> bitmap_picture_identity(const GraphState& graph, std::int32_t bitmap) {
  const auto slot = graph.bitmap_slots.find(bitmap);
  if (slot == graph.bitmap_slots.end() || !graph.images.images.contains(slot->second.key)) return std::nullopt;
  const auto revision = graph.images.revisions.find(slot->second.key);
  return revision == graph.images.revisions.end() ? 0 : revision->second;
}

// One changed source is enough. A source whose slot is gone makes the record stale on every check,
// while a record without sources is never stale. Slot revisions are compared for all sources
// before the pictures are looked up.
bool mode_side_record_stale(const GraphState& graph, const ModeSideRecord& record) {
  for (const ModeSideSource& source : record.sources) {
    const auto slot = graph.bitmap_slots.find(source.bitmap);
    if (slot == graph.bitmap_slots.end() || slot->second.revision != source.slot_revision) return true;
  }
  for (const ModeSideSource& source : record.sources)
    if (bitmap_picture_identity(graph, source.bitmap) != source.image_revision) return true;
  return false;
}

std::optional<std::vector<ObjectHandle>> ModeSideRecordWalk::next_mode_side_record() {
  while (next_ != graph_.mode_side_records.end()) {
    // The iterator moves on before the test, so the next call resumes behind the record just
    // returned.
    const ModeSideRecord& record = (next_++)->second;
    if (mode_side_record_stale(graph_, record)) return record.targets;
  }
  return std::nullopt;
}

// Unregisters the motions that have an interrupt entry but are no longer active: with 2 and 5
// active and 2, 3 and 5 registered, only 3 goes. The active ids are sorted for the binary search.
void sweep_motion_registrations(RuntimeState& runtime, const GraphFrameOwners& owners) {
  std::vector<std::uint64_t> active;
  for (const auto& [id, descriptor] : owners.raster.collect_active_motions(runtime)) active.push_back(id);
  std::sort(active.begin(), active.end());
  active.erase(std::unique(active.begin(), active.end()), active.end());
  // Listed first, because unregistering while walking motion_interrupts could invalidate the
  // iterator.
  std::vector<std::uint64_t> ended;
  for (const auto& entry : runtime.graph.motion_interrupts)
    if (!std::binary_search(active.begin(), active.end(), entry.first)) ended.push_back(entry.first);
  for (std::uint64_t id : ended) owners.graph.unregister_object_motion(runtime, id);
}

void update_graph_frame(RuntimeState& runtime, const GraphFrameOwners& owners, std::int64_t elapsed_ms) {
  EffectsService& effects = owners.effects;
  // The caption label ages in these frames.
  ++runtime.graph.frame_counter;

  rederive_stale_sprites(runtime, effects);
  effects.render_backml_layers(runtime);
  refresh_vm_effect_objects(runtime, owners.graph);
  // The handles are listed once per pass, so a record added during a pass waits for the next
  // update, while each later pass lists afresh and sees what the earlier ones left.
  for (std::int32_t handle : ascending_frame_records(runtime, effects, EffectsService::FrameRecords::MapFilters))
    effects.setup_map_filter(runtime, handle);
  for (std::int32_t handle : ascending_frame_records(runtime, effects, EffectsService::FrameRecords::SpriteMasks))
    effects.build_sprite_mask(runtime, handle);
  for (std::int32_t handle :
       ascending_frame_records(runtime, effects, EffectsService::FrameRecords::BackgroundEffects))
    effects.render_background_effect(runtime, handle);
  // Flash controls are skipped when no time has passed; user playback and effect movies are still
  // called with 0.
  if (elapsed_ms != 0) effects.tick_flash_controls(runtime, elapsed_ms);
  effects.tick_user_playback(runtime, elapsed_ms);
  effects.update_particle_screens(runtime);
  effects.advance_effect_movies(runtime, elapsed_ms);
  owners.input.run_icon_input_commands(runtime);
  owners.input.run_input_chain(runtime);
  owners.input.update_icon_input_frame(runtime);
  refresh_pointer_events(runtime, owners.input);
  queue_special_graph_events(runtime);
  // Animations count updates, not elapsed_ms, so their speed follows the update rate. The sweep
  // comes after them and judges motions by the state they leave.
  run_graph_animations(runtime, owners.graph, owners.raster);
  sweep_motion_registrations(runtime, owners);
}

}  // namespace quillmere::app
