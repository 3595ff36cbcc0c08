// Asio and Beast in separate-compilation mode: their compiled parts live in this one file of the
// lowest library, so the files that use them only instantiate their templates.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
