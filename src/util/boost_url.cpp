// Boost.URL in header-only mode: its compiled part lives in this one file of the lowest
// library, so every module may include its headers.
#include <boost/url/src.hpp>
