/*
 * Answers what the frame asks of a text record: whether its text layer is visible, and a layout
 * put together from the box metrics, the window's font settings and the estimated ruby boxes.
 */
#include "quillmere-app/text/src/frame_text_layout.hpp"

#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/text/src/bitmap_text.hpp"
#include "quillmere-app/text/src/line_breaking.hpp"
#include "quillmere-app/text/src/text_style.hpp"

namespace quillmere::app {

bool FrameTextRecords::record_visible(RuntimeState& runtime, const BitmapText& record) {
  return graph_->text_layer_visible(runtime, text_layer_of(record));
}

FrameTextRecordLayout FrameTextRecords::lay_out(RuntimeState& runtime, const BitmapText& record, float origin_x,
                                                float origin_y) {
  const TextBoxMetrics metrics = text_box_metrics(runtime, *graph_, record);
  FrameTextRecordLayout layout;
  layout.ruby_room = metrics.ruby_room;
  layout.line_pitch = metrics.line_height;
  layout.runs = apply_window_font_settings(runtime.messages.windows, record);
  // The origin is added to the record's position here, before the boxes are estimated; nothing
  // below adds it to the readings again.
  const RubyTextRecord ruby_record{record.source_text, record.ruby_spans, record.x + origin_x, record.y + origin_y,
                                   record.font_size};
  for (RubyBox& box : estimate_span_boxes(ruby_record, metrics))
    layout.readings.push_back(FrameRubyBox{std::move(box.reading), box.x, box.y, box.size});
  return layout;
}

}  // namespace quillmere::app
