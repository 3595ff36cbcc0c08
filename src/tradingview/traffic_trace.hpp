#pragma once

#include <filesystem>
#include <fstream>
#include <mutex>

#include "tradingview/traffic_decoder.hpp"
#include "util/json_text.hpp"

namespace korvane::tradingview {

// Passes every hand-over on to the decoder and first appends it to a file as one JSON line
// ({"kind": "frame"|"post"|"response"|"failed", ...}): how the tests see what the CDP session
// handed over. The file holds request bodies as they are, so it is only made on request, and
// only its owner may read it.
class TrafficTrace final : public TrafficDecoder {
 public:
  TrafficTrace(const std::filesystem::path& file, TrafficDecoder& next);

  void websocket_payload(std::string_view payload, FrameDirection direction) override;
  void http_post(const CapturedPost& post) override;
  void http_response(std::string_view request_id, int status) override;
  void http_failed(std::string_view request_id, std::string_view error_text) override;

 private:
  void write(const Json& line);

  std::mutex mutex_;
  std::ofstream out_;
  TrafficDecoder& next_;
};

// The decoder used until the traffic is decoded: it takes everything and does nothing.
class IgnoredTraffic final : public TrafficDecoder {
 public:
  void websocket_payload(std::string_view, FrameDirection) override {}
  void http_post(const CapturedPost&) override {}
  void http_response(std::string_view, int) override {}
  void http_failed(std::string_view, std::string_view) override {}
};

}  // namespace korvane::tradingview
