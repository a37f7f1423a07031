/*
 * Loads pictures into bitmaps and decides whether the calling script goes on at once or is given a
 * wait job. A load tries a handed-over picture first, then the drawing-surface cache, then the
 * hold window; the outcome settles the wait, while the decoding happens inside the call either
 * way. The two setup calls write the cache and hold settings in the graph state that later loads
 * consult.
 */
#include "quillmere-app/graph/src/calls/bitmap_loading.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "quillmere-app/files/src/game_files.hpp"
#include "quillmere-app/graph/src/calls/bridge_bitmaps.hpp"
#include "quillmere-app/graph/src/calls/graph_call_results.hpp"
#include "quillmere-app/graph/src/calls/graph_validators.hpp"
#include "quillmere-app/graph/src/images/image_loading.hpp"
#include "quillmere-app/graph/src/images/image_sweep.hpp"
#include "quillmere-app/graph/src/model/dc_cache.hpp"
#include "quillmere-app/system/src/call_args.hpp"
#include "quillmere-archive/src/archive_set.hpp"

namespace quillmere::app {

namespace {

constexpr std::string_view kBitmapLoadingTarget = "quillmere_app::graph::bitmap_loading";

using graph_call_results::none;
using graph_call_results::fail;

constexpr std::string_view kTitleArchive = "sysgrp.arc";
constexpr std::string_view kTitlePrefix = "SGTitle";

// The four-iterator `std::equal` also compares lengths, so a name that merely begins with the
// other does not match. Lowering covers A to Z and leaves other bytes as they are, whatever the
// locale.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// The archive name ignores case but the resource prefix does not: "SYSGRP.ARC" with "SGTitle01"
// matches, with "sgtitle01" it does not.
bool is_title_image(std::string_view archive, std::string_view resource) {
  return ascii_iequal(archive, kTitleArchive) && resource.starts_with(kTitlePrefix);
}

}  // namespace

vm::NativeCallResult graph90_initialize_bitmap_memory(GraphCallContext& context, vm::NativeCall& call) {
  // A missing argument reads as 0, which leaves the game without a cache.
  const std::int32_t limit = pop_call_int_arg(call.args).value_or(0);
  GraphState& graph = context.runtime.graph;
  // A negative limit turns into a large unsigned one here, -1 into 0xFFFFFFFF. The signed value is
  // recorded below after success, so a failure leaves the recorded limit as it was.
  if (auto made = initialize_dc_cache(graph, static_cast<std::uint32_t>(limit)); !made) return fail(made.error());
  graph.dc_cache_limit = limit;
  QM_DEBUG(kBitmapLoadingTarget, "GraphInitializeBitmapMemoryManager limit={}", limit);
  return none();
}

vm::NativeCallResult graph90_set_sync_load_hold(GraphCallContext& context, vm::NativeCall& call) {
  const std::int32_t hold = pop_call_int_arg(call.args).value_or(0);
  GraphState& graph = context.runtime.graph;
  graph.load_hold_ms = hold;
  graph.load_hold_deadline.reset();
  QM_DEBUG(kBitmapLoadingTarget, "GraphSetSyncLoadHold hold_ms={}", hold);
  return none();
}

// The order of the tests matters: a cache hit or a composite name returns before the hold window
// is consulted. Besides answering, a load inside the window puts the file into the cache, so this
// is more than a plain query.
bool bitmap_load_ready(GraphCallContext& context, std::string_view archive, std::string_view resource) {
  // A preloaded resource was answered by the caller; a file the drawing-surface cache holds is next.
  RuntimeState& runtime = context.runtime;
  std::optional<DcCache>& cache = runtime.graph.dc_cache;
  // Taken once, so that the lookup and a later insert use the same stamp.
  const std::uint32_t stamp = dc_cache_stamp(runtime);
  if (cache && dc_cache_get(*cache, archive, resource, stamp)) return true;
  // A composite name is never loaded within the hold window.
  if (resource.find('/') != std::string_view::npos) return false;
  if (!pending_hold_deadline(runtime, *context.neighbours.input)) return false;
  // Loaded within the hold window: its file is kept for the next load. A file that cannot be read here is
  // the load's own failure to report.
  if (cache && runtime.game.archives) {
    if (const auto entry = lookup_resource_by_archive(*runtime.game.archives, archive, resource))
      if (const auto bytes = runtime.game.archives->read_resource_raw(*entry))
        (void)dc_cache_insert(*cache, archive, resource, *bytes, stamp);
  }
  // Reached even when the file was not found or not read; the window alone decides the answer, and
  // the cache insert is a bonus.
  return true;
}

vm::NativeCallResult graph90_load_bitmap(GraphCallContext& context, vm::NativeCall& call) {
  // The arguments come off the stack last first, which is why the resource has index 0 and the
  // bitmap index 2. A missing text reads as empty and a missing bitmap as 0.
  const CallArgs args = pop_call_args(call.args, 3);  // resource, archive, bitmap
  const auto text_arg = [&args](std::size_t index) {
    return index < args.size() ? call_arg_to_string(args[index]).value_or(std::string()) : std::string();
  };
  const std::string resource = text_arg(0);
  const std::string archive = text_arg(1);
  const std::int32_t bitmap = args.size() > 2 ? call_arg_as_int(args[2]) : 0;
  QM_DEBUG(kBitmapLoadingTarget, "GraphLoadResource bitmap={} archive={} resource={}", bitmap, archive, resource);
  // Checked before the handed-over picture is taken, because taking removes it: a refused number
  // leaves it for a later load.
  if (auto ok = validate_bitmap_number(bitmap); !ok) return fail(ok.error());
  if (context.service == nullptr) throw std::logic_error("a graph call context without its graph service");

  RuntimeState& runtime = context.runtime;
  // A picture the script handed over for this name is taken once and answers at once.
  const std::optional<std::vector<std::uint8_t>> preloaded = take_preloaded_resource(runtime.graph, archive, resource);
  // The take above used up the handed-over entry; the cache copy lets a later load of the same
  // name still be ready at once.
  if (preloaded && runtime.graph.dc_cache)
    (void)dc_cache_insert(*runtime.graph.dc_cache, archive, resource, *preloaded, dc_cache_stamp(runtime));
  // A handed-over picture short-circuits the test, so such a load neither looks in the cache nor
  // touches the hold window.
  const bool ready = preloaded || bitmap_load_ready(context, archive, resource);
  const auto loaded = preloaded ? load_image_bytes(runtime, *context.service, bitmap, archive, resource, *preloaded)
                                : load_image(runtime, *context.service, bitmap, archive, resource);
  if (!loaded && loaded.error() == kImageNotFound)
    return fail(fmt::format("指定されたファイル [ {} : {} ] は存在しません", archive, resource));
  if (!loaded) return fail(loaded.error());
  // Reached after a successful load, so a failed one neither applies the colour nor reports a
  // title image.
  apply_unblend_color(runtime, bitmap);
  if (is_title_image(archive, resource)) context.neighbours.input->title_image_loaded(runtime);
  // The fresh request clears whatever fields were set before, leaving the job index as the one
  // value chosen here.
  if (!ready) {
    call.job_request = vm::JobRequest{};
    call.job_request.job_index = kLoadBitmapJob;
  }
  return none();
}

}  // namespace quillmere::app
