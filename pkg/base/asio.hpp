#pragma once
// The one way the code base includes Asio and Beast. Both are compiled once,
// in asio_impl.cpp (separate compilation), and this header is precompiled, so
// translation units that use them stay cheap to build.

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace tavrel {
namespace asio = boost::asio;
namespace beast = boost::beast;
}  // namespace tavrel
