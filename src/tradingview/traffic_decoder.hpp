#pragma once

#include <string>
#include <string_view>

namespace korvane::tradingview {

// Which way a WebSocket frame went between the TradingView page and its servers.
enum class FrameDirection { received, sent };  // logged as "RECV" and "SENT"

// A POST of the page whose URL path or query names a trade word, with its body (fetched with
// Network.getRequestPostData when the event left it out).
struct CapturedPost {
  std::string request_id;  // CDP's requestId: the outcome below arrives under it
  std::string url;
  std::string body;
  std::string method = "POST";  // PUT, PATCH and DELETE reach orders and positions of REST brokers
};

// What the CDP session hands over to the decoding of the page's traffic. The session calls
// these on its own thread, one event at a time; a throw from any of them is logged by the
// session and does not end it.
class TrafficDecoder {
 public:
  virtual ~TrafficDecoder() = default;

  // A session attached to a page: what the traffic tells next is read against the positions
  // open now, once a snapshot has said which those are.
  virtual void session_attached() {}

  // One WebSocket payload, whole, as the page sent or received it.
  virtual void websocket_payload(std::string_view payload, FrameDirection direction) = 0;

  // A captured POST; copied only once its answer shows the site accepted it.
  virtual void http_post(const CapturedPost& post) = 0;
  // Network.responseReceived for a request handed over above.
  virtual void http_response(std::string_view request_id, int status) = 0;
  // Network.loadingFailed for a request handed over above.
  virtual void http_failed(std::string_view request_id, std::string_view error_text) = 0;
};

}  // namespace korvane::tradingview
