#pragma once
// The engine-state reader and the text-layout source of a session's `EngineRuntime`. Each part is read
// from its owner: the runtime's request store, the host channel's pending fault (the pending error), the
// files' missing-resource record, the VM's blob tables, and the VM's diagnostics readers for its stack,
// operations, trace, tallies, tasks, data and resource usage. Engine thread only.

#include "quillmere-app/host/src/engine_state_input.hpp"
#include "quillmere-app/host/src/text_layout_collect.hpp"
#include "quillmere-app/runtime/src/engine_runtime.hpp"
#include "quillmere-app/state/src/runtime_services.hpp"

namespace quillmere::app {

class RuntimeEngineStateReader final : public EngineStateReader {
public:
  explicit RuntimeEngineStateReader(EngineRuntime& runtime) : runtime_(runtime) {}
  RuntimeReadings runtime() override;
  MediaReadings media() override;
  VmReadings vm(bool with_trace) override;

private:
  EngineRuntime& runtime_;
};

// The runtime's text records with their windows (through the graph service), laid out with the CPU
// font the runtime installs for its host calls (none: no record can be placed).
class RuntimeTextLayoutSource final : public TextLayoutSource {
public:
  explicit RuntimeTextLayoutSource(EngineRuntime& runtime) : runtime_(runtime) {}
  std::pair<std::int32_t, std::int32_t> logical_frame_size() override;
  void visit_text_records(const std::function<void(const LayoutTextRecord&, bool)>& visit) override;
  std::optional<LayoutWindow> window(std::int32_t handle) override;
  LayoutBoxMetrics text_box_metrics(const LayoutTextRecord& record) override;
  float default_wrap_width() override;
  LayoutFontMetrics font_metrics() override;
  float advance(char32_t character) override;
  bool text_is_rtl(std::u32string_view text) override;
  bool shape_text_clusters(std::u32string_view line, std::uint64_t first_index, bool rtl,
                           std::vector<ShapedCluster>& out) override;
  const CharSubstitution& character_substitution() override;

private:
  EngineRuntime& runtime_;
};

}  // namespace quillmere::app
