#pragma once
// What the frame reads of the text records: whether a record is drawn this frame (its text layer
// through the graph's visibility rule), and its layout: the ruby room and line pitch of its layout box,
// its style runs with its window's font settings and the estimated boxes of its ruby readings. Engine
// thread only.

#include <memory>
#include <utility>

#include "quillmere-app/graph/src/draw/frame_items.hpp"
#include "quillmere-app/state/src/runtime_services.hpp"

namespace quillmere::app {

class FrameTextRecords final : public FrameTextLayout {
public:
  explicit FrameTextRecords(std::shared_ptr<GraphService> graph) : graph_(std::move(graph)) {}

  bool record_visible(RuntimeState& runtime, const BitmapText& record) override;
  FrameTextRecordLayout lay_out(RuntimeState& runtime, const BitmapText& record, float origin_x,
                                float origin_y) override;

private:
  std::shared_ptr<GraphService> graph_;
};

}  // namespace quillmere::app
