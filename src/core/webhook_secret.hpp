#pragma once

#include <string>

namespace korvane {

// A new webhook secret: 32 characters of A-Z, a-z and 0-9 from the operating system's random
// source, so it survives a TradingView alert and a JSON text unescaped. Made at the first start
// and by the dashboard's "Generate secret".
std::string new_webhook_secret();

}  // namespace korvane
