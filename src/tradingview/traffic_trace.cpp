/*
 * Writes every hand-over from the CDP session to an append-only file as one JSON line, then passes
 * the same call on, unchanged, to the wrapped decoder. Writes are serialised by a mutex and
 * flushed one by one, so lines never interleave.
 */
#include "tradingview/traffic_trace.hpp"

#include "platform/files.hpp"
#include "util/json_text.hpp"

namespace korvane::tradingview {

// The file is restricted to its owner before it is opened, and it is opened for appending, so
// lines from earlier runs stay.
TrafficTrace::TrafficTrace(const std::filesystem::path& file, TrafficDecoder& next) : next_(next) {
  platform::make_owner_only_file(file);  // before the first byte goes in
  out_.open(file, std::ios::app | std::ios::binary);
}

void TrafficTrace::write(const Json& line) {
  std::lock_guard lock(mutex_);
  out_ << json_text::line(line) << '\n';
  // Flushed before the call reaches the next decoder, so the line is already written out if that
  // decoder throws.
  out_.flush();
}

void TrafficTrace::websocket_payload(std::string_view payload, FrameDirection direction) {
  write({{"kind", "frame"},
         {"direction", direction == FrameDirection::received ? "RECV" : "SENT"},
         {"payload", payload}});
  next_.websocket_payload(payload, direction);
}

void TrafficTrace::http_post(const CapturedPost& post) {
  write(
      {{"kind", "post"}, {"request_id", post.request_id}, {"url", post.url}, {"body", post.body}});
  next_.http_post(post);
}

void TrafficTrace::http_response(std::string_view request_id, int status) {
  write({{"kind", "response"}, {"request_id", request_id}, {"status", status}});
  next_.http_response(request_id, status);
}

void TrafficTrace::http_failed(std::string_view request_id, std::string_view error_text) {
  write({{"kind", "failed"}, {"request_id", request_id}, {"error", error_text}});
  next_.http_failed(request_id, error_text);
}

}  // namespace korvane::tradingview
