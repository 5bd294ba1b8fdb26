// The public-address service's answer arrives over the network from a host
// the deployment names; whoever answers in its place writes these bytes. The
// answer is read with the live reader's parser settings and its body must be
// an address and nothing else.
//
// Byte 0 of the input chooses what the rest is:
//   bit 0 clear: the whole answer as received (the connection closed after it);
//   bit 0 set:   the body of a well-formed 200 answer that the harness frames
//                (bit 1: chunked in two pieces; clear: with a Content-Length),
//                so that fuzzing reaches the body's reading.
// For any input: nothing crashes; an address read reads back from its own
// text; a framed body gives exactly the address the body is (none past the
// body limit of 1 KiB).
#include <cstddef>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "client-api/utils/net.hpp"
#include "client-api/utils/public_ip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel::utils;
  if (size < 1) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string answer;
  if (data[0] & 1) {
    answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n";
    if (data[0] & 2) {
      const auto half = rest.substr(0, rest.size() / 2), other = rest.substr(rest.size() / 2);
      answer += "Transfer-Encoding: chunked\r\n\r\n";
      for (auto piece : {half, other})
        if (!piece.empty()) answer += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
      answer += "0\r\n\r\n";
    } else {
      answer += fmt::format("Content-Length: {}\r\n\r\n{}", rest.size(), rest);
    }
  } else {
    answer = rest;
  }

  const auto ip = detail::addressOfAnswer(answer);
  if (ip) {
    const auto back = parseIp(ip->to_string());
    if (!back || *back != *ip) __builtin_trap();
  }
  if (data[0] & 1) {
    const auto expected = rest.size() <= 1024 ? parseIp(rest) : std::nullopt;
    if (ip != expected) __builtin_trap();
  }
  return 0;
}
